/*
 * Walks folder trees through descriptors, one component at a time and without recursion.
 * `DirCursor` keeps an open descriptor on the current folder below a caller-owned root descriptor,
 * plus a stack of device and inode pairs, the relative path, and the end offset of each component;
 * `down`, `up` and `go_to` keep these in step. `walk` lists each folder in sorted order and stats
 * entries without following links. It keeps an explicit stack of pending names, moving the cursor
 * into folders the visitor accepts and back up when a folder is exhausted. `tree_size` sums
 * regular file sizes over such a walk, counting entries that vanish meanwhile as absent.
 */
#include "qelnative/dirwalk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "qelnative/os_error.hpp"

namespace qel::fs {

DirCursor::DirCursor(int root_fd) : root_(root_fd), cur_(root_fd) {
  struct stat st;
  if (::fstat(root_fd, &st) != 0) throw_os_error(errno, "");
  root_id_ = {st.st_dev, st.st_ino};
}

DirCursor::~DirCursor() { close_current(); }

void DirCursor::close_current() {
  // The root descriptor belongs to the caller and is never closed here.
  if (cur_ != root_) ::close(cur_);
  cur_ = root_;
}

bool DirCursor::down(std::string_view name) {
  // One component only: anything else would move the cursor where its
  // bookkeeping does not follow.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return false;
  }
  const std::string n(name);
  // O_NOFOLLOW keeps a symlink from taking the cursor out of the tree.
  int next = ::openat(cur_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (next < 0) return false;
  struct stat st;
  if (::fstat(next, &st) != 0) {
    int err = errno;
    ::close(next);
    // errno is kept across close so callers can test it, as `go_to` does for ENOENT.
    errno = err;
    return false;
  }
  close_current();
  cur_ = next;
  levels_.push_back({st.st_dev, st.st_ino});
  if (!path_.empty()) path_ += '/';
  path_ += n;
  // ends_[i] is the length of path_ after component i: going down "a" then "bc" gives path "a/bc"
  // and ends {1, 4}.
  ends_.push_back(path_.size());
  return true;
}

void DirCursor::up() {
  if (levels_.empty()) return;
  const std::size_t d = levels_.size();
  if (d == 1) {
    // At depth one the parent is the root, which is already open.
    close_current();
  } else {
    int parent = ::openat(cur_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) throw_os_error(errno, path_);
    struct stat st;
    const Level& want = levels_[d - 2];
    // The ".." opened is checked against the recorded parent, so a folder moved meanwhile cannot
    // lead the cursor to a different parent.
    if (::fstat(parent, &st) != 0 || st.st_dev != want.dev || st.st_ino != want.ino) {
      ::close(parent);
      throw std::runtime_error("the folder " + quoted_path(path_) + " was moved while it was walked");
    }
    close_current();
    cur_ = parent;
  }
  levels_.pop_back();
  ends_.pop_back();
  // The path is cut back to the end of the remaining deepest component, or emptied at the root.
  path_.resize(ends_.empty() ? 0 : ends_.back());
}

void DirCursor::up_to(std::size_t depth) {
  while (levels_.size() > depth) up();
}

bool DirCursor::go_to(std::string_view dir, bool create,
                      const std::function<void(int, std::string_view)>& made) {
  // The deepest folder shared with the current position: the longest common
  // prefix of the two paths, cut back to a whole component.
  const std::size_t limit = std::min(dir.size(), path_.size());
  const std::size_t same =
      static_cast<std::size_t>(std::mismatch(dir.begin(), dir.begin() + limit, path_.begin()).first - dir.begin());
  std::size_t keep = static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), same) - ends_.begin());
  // With path "a/b" (ends {1, 3}) and dir "a/bc", the paths share 3 bytes and upper_bound keeps 2
  // levels. But "b" is only a prefix of "bc", since dir[3] is 'c', not '/', so one level is kept
  // and the cursor goes up to "a".
  if (keep > 0 && ends_[keep - 1] == same && same < dir.size() && dir[same] != '/') --keep;
  up_to(keep);

  // Descending starts just past the kept prefix and its slash.
  std::size_t pos = keep == 0 ? 0 : ends_[keep - 1] + 1;
  while (pos < dir.size()) {
    std::size_t slash = dir.find('/', pos);
    if (slash == std::string_view::npos) slash = dir.size();
    const std::string_view name = dir.substr(pos, slash - pos);
    if (!down(name)) {
      // Only a missing folder is made, and only when asked; any other failure returns false with
      // errno set.
      if (errno != ENOENT || !create) return false;
      const std::string n(name);
      // EEXIST is tolerated so that a folder made concurrently is still entered; `made` is called
      // only for folders this call created, with mode 0700.
      if (::mkdirat(cur_, n.c_str(), 0700) == 0) {
        if (made) made(cur_, name);
      } else if (errno != EEXIST) {
        return false;
      }
      if (!down(name)) return false;
    }
    pos = slash + 1;
  }
  return true;
}

std::vector<std::string> list_folder(int dir_fd, std::string_view path_for_errors) {
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path_for_errors);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    throw_os_error(err, path_for_errors);
  }
  std::vector<std::string> names;
  // errno is reset before each readdir because it returns null both at the end and on error.
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err) throw_os_error(err, path_for_errors);
  std::sort(names.begin(), names.end());  // byte order: char_traits compare as unsigned
  return names;
}

namespace {
std::string child_path(const DirCursor& at, const std::string& name) {
  return at.path().empty() ? name : at.path() + "/" + name;
}
}  // namespace

void walk(DirCursor& cursor, const WalkVisitor& visitor) {
  struct Frame {
    std::vector<std::string> names;
    std::size_t next = 0;
    std::string name;  // of the folder itself
  };
  auto unreadable = [&](const std::string& name, int err) {
    if (visitor.unreadable) {
      visitor.unreadable(cursor, name, err);
    } else {
      throw_os_error(err, child_path(cursor, name));
    }
  };
  std::vector<Frame> frames;
  // The starting frame has an empty name; when it runs out the loop ends without `up` or `leave`,
  // so the cursor stays where it began.
  frames.push_back({list_folder(cursor.fd(), cursor.path()), 0, {}});
  while (!frames.empty()) {
    Frame& top = frames.back();
    if (top.next == top.names.size()) {
      std::string name = std::move(top.name);
      frames.pop_back();
      if (frames.empty()) break;
      cursor.up();
      // `leave` is called after the cursor is back in the parent, with the name of the folder just
      // finished.
      if (visitor.leave) visitor.leave(cursor, name);
      continue;
    }
    std::string name = std::move(top.names[top.next++]);
    struct stat st;
    if (::fstatat(cursor.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      throw_os_error(errno, child_path(cursor, name));
    }
    // `entry` sees every entry; a folder is descended only when it returns true.
    if (!visitor.entry(cursor, name, st) || !S_ISDIR(st.st_mode)) continue;
    if (!cursor.down(name)) {
      // A folder that vanished is skipped; other failures go to `unreadable`, which throws by
      // default or lets the walk continue.
      if (errno != ENOENT) unreadable(name, errno);
      continue;
    }
    std::vector<std::string> names;
    try {
      names = list_folder(cursor.fd(), cursor.path());
    } catch (const OsError& e) {
      // The cursor goes back up before reporting, so the visitor sees the same position as when
      // `down` fails.
      cursor.up();
      unreadable(name, e.code());
      continue;
    }
    frames.push_back({std::move(names), 0, std::move(name)});
  }
}

std::uint64_t tree_size(const std::string& path) {
  const int top = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) {
    // A missing path or one that is not a folder measures 0.
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    throw_os_error(errno, path);
  }
  std::uint64_t total = 0;
  try {
    // The cursor lives inside the try, so its own descriptor is closed before `top` is.
    DirCursor cursor(top);
    WalkVisitor visitor;
    visitor.entry = [&](DirCursor&, const std::string&, const struct stat& st) {
      if (S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
      return S_ISDIR(st.st_mode);
    };
    visitor.unreadable = [](DirCursor& at, const std::string& name, int err) {
      if (err != ENOENT && err != ENOTDIR) throw_os_error(err, child_path(at, name));  // else gone meanwhile
    };
    walk(cursor, visitor);
  } catch (const OsError& e) {
    ::close(top);
    // A folder removed during the walk ends it with the total counted so far.
    if (e.code() == ENOENT) return total;  // removed while it was measured
    // The walk names entries below the folder; the error names the file
    // whole, as the caller knows it.
    throw OsError(e.code(), e.path().empty() ? path : path + "/" + e.path());
  } catch (const std::runtime_error&) {
    ::close(top);
    // The cursor's moved-folder error likewise ends the count with the partial total.
    return total;  // moved while it was measured
  }
  ::close(top);
  return total;
}

}  // namespace qel::fs
