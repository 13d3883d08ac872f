// Best-effort removal of a folder tree.
#pragma once
#include <filesystem>

namespace qel::fs {

// Removes `root` and everything below it, going on past every entry that
// cannot be removed (what cannot be removed stays, with its parents). Links
// are removed, never followed. The tree is walked by descriptor, so a tree of
// any depth goes. A missing `root` is no error. Returns whether `root` is
// gone afterwards.
bool remove_tree_best_effort(const std::filesystem::path& root) noexcept;

}  // namespace qel::fs
