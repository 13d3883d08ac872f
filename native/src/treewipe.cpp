#include "qelnative/treewipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qelnative/dirwalk.hpp"

namespace qel::fs {

namespace {

bool gone(const char* path) {
  struct stat st;
  return ::lstat(path, &st) != 0 && errno == ENOENT;
}

// Everything below the open folder, by descriptor: no depth is too deep.
void remove_below(int folder_fd) {
  DirCursor cursor(folder_fd);
  WalkVisitor visitor;
  visitor.entry = [](DirCursor& at, const std::string& name, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return true;
    ::unlinkat(at.fd(), name.c_str(), 0);  // what cannot go stays
    return false;
  };
  visitor.leave = [](DirCursor& at, const std::string& name) { ::unlinkat(at.fd(), name.c_str(), AT_REMOVEDIR); };
  visitor.unreadable = [](DirCursor& at, const std::string& name, int) {
    ::unlinkat(at.fd(), name.c_str(), AT_REMOVEDIR);  // gone if it was empty
  };
  walk(cursor, visitor);
}

}  // namespace

bool remove_tree_best_effort(const std::filesystem::path& root) noexcept {
  const char* path = root.c_str();
  struct stat st;
  if (::lstat(path, &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      try {
        remove_below(fd);
      } catch (...) {
        // A folder moved away or unreadable midway: the rest stays.
      }
      ::close(fd);
    }
    ::rmdir(path);
  } else {
    ::unlink(path);
  }
  return gone(path);
}

}  // namespace qel::fs
