// Folders that hold one user's private files (the pipeline caches): made
// private, and checked before each use so that no other local user can read,
// plant or swap what is in them.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qel::fs {

// A folder that may not hold this user's private files. The text reads
// "'<folder>' cannot be used: <reason>".
class UnsafeFolder : public std::runtime_error {
 public:
  UnsafeFolder(std::string folder, std::string reason);
  const std::string& folder() const noexcept { return folder_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string folder_;
  std::string reason_;
};

// Opens the folder `root` and then each folder of `below` inside the one
// before, making what is missing with mode 0700 (missing parents of `root`
// too), and returns the descriptor of the last one; the caller closes it.
// Each is opened without following a symbolic link and checked on its open
// descriptor, not on a path another process could swap meanwhile: it must
// belong to this process's user, and neither group nor others may write to
// it. Throws UnsafeFolder naming the first folder that fails, or that cannot
// be made or opened. Without `create` nothing is made: a missing folder
// fails as one that vanished while it was in use (a check of folders that
// were there before).
int open_private_folders(const std::string& root, const std::vector<std::string>& below = {},
                         bool create = true);

}  // namespace qel::fs
