// Walking folder trees by descriptor: a position in a tree is one open
// descriptor of the current folder plus the identities of the folders above
// it, so no path is ever handed to the kernel. Trees of any depth are walked
// without the platform's path-length limit and with a fixed number of open
// descriptors.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::fs {

class DirCursor {
 public:
  // Starts at the folder `root_fd`, which stays open and owned by the caller
  // for the cursor's life.
  explicit DirCursor(int root_fd);
  ~DirCursor();
  DirCursor(const DirCursor&) = delete;
  DirCursor& operator=(const DirCursor&) = delete;

  // Descriptor of the current folder; valid until the cursor moves.
  int fd() const { return cur_; }
  std::size_t depth() const { return levels_.size(); }
  // The current folder's path below the root, components joined by '/'.
  const std::string& path() const { return path_; }

  // Enters the subfolder `name` of the current folder, never through a
  // symbolic link. False (errno set) when it cannot be opened as a folder.
  bool down(std::string_view name);
  // Back to the parent folder: ".." is opened and must be the very folder
  // the cursor came from (an OsError otherwise, e.g. when the tree was moved
  // meanwhile).
  void up();
  void up_to(std::size_t depth);

  // Moves to the folder `dir` ("a/b/c", no empty or "." components; "" is
  // the root), climbing only to the deepest folder it shares with the
  // current one. Missing folders are made (mode 0700) when `create` is set,
  // `made` hearing of each. False (errno set, cursor somewhere on the way)
  // when a component cannot be entered or made.
  bool go_to(std::string_view dir, bool create = false,
             const std::function<void(int parent_fd, std::string_view name)>& made = {});

 private:
  struct Level {
    dev_t dev;
    ino_t ino;
  };
  void close_current();

  int root_;
  int cur_;
  Level root_id_;
  std::vector<Level> levels_;      // identities of the entered folders
  std::vector<std::size_t> ends_;  // end of each entered folder's name in path_
  std::string path_;
};

// Visits everything below the cursor's current folder, depth first, and
// leaves the cursor where it started. Entries of a folder are read whole
// when it is entered and visited in ascending byte order of their names.
struct WalkVisitor {
  // Each entry, with the cursor at its folder and its lstat; for a folder,
  // true enters it.
  std::function<bool(DirCursor& at, const std::string& name, const struct stat& st)> entry;
  // After a folder's content, with the cursor back at the folder's parent.
  std::function<void(DirCursor& at, const std::string& name)> leave;
  // A folder that cannot be entered or read (errno given); by default the
  // error is thrown as an OsError naming the folder.
  std::function<void(DirCursor& at, const std::string& name, int err)> unreadable;
};
void walk(DirCursor& cursor, const WalkVisitor& visitor);

// Total bytes of the regular files below the folder `path`, links not
// followed. A missing folder counts 0; a folder that vanishes or moves while
// it is measured counts what was found. Other failures throw an OsError that
// names the entry at fault by its whole path (`path` joined with the names
// below it).
std::uint64_t tree_size(const std::string& path);

// The names in the folder `dir_fd` (without "." and ".."), sorted by bytes.
std::vector<std::string> list_folder(int dir_fd, std::string_view path_for_errors);

}  // namespace qel::fs
