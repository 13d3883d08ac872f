// Where a folder operation driven by outside input may act.
#pragma once
#include <filesystem>

namespace qel::fs {

// Whether `path` lies strictly below `root` once both are made absolute and
// every symbolic link in them is resolved (a path equal to `root` is not
// below it). Parts that do not exist yet are taken lexically, so ".." cannot
// climb out.
bool is_strictly_inside(const std::filesystem::path& path,
                        const std::filesystem::path& root) noexcept;

}  // namespace qel::fs
