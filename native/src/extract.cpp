/*
 * Restores tar members into a folder tree reached only through descriptors, and refuses any member
 * whose name or link target would lead outside it. member_path checks and normalises each name.
 * ConfinedTree then creates folders, files, symbolic links and hard links, each time moving its
 * cursor_ to the member's parent folder through enter_parent. While members arrive, folder modes
 * and times are only recorded in dirs_, keyed by device and inode. finalize must run after the
 * last member: it checks every symbolic link again through the finished tree, then applies the
 * recorded folder attributes.
 */
#include "qelnative/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>

#include "qelnative/os_error.hpp"

namespace qel::bundle {

namespace {

[[noreturn]] void refuse(const std::string& member, const std::string& why) {
  throw RefusedMember("Refused archive member " + quoted_path(member) + ": " + why);
}

// Splits on every '/' and keeps empty pieces, so "a//b/" gives a, "", b, "" and an empty text
// gives one empty piece; callers skip empty pieces themselves.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    out.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

timespec to_timespec(const tar::Entry& e) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(e.mtime_sec);
  ts.tv_nsec = static_cast<long>(e.mtime_nsec);
  return ts;
}

// Closes a descriptor when the scope ends.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Empty and '.' pieces are dropped and '..' is refused wherever it appears: "./a//b/." becomes
// "a/b", "a/../b" is refused, and "." gives the empty path, which callers read as the root itself.
std::string member_path(std::string_view name) {
  const std::string member(name);
  if (name.find('\0') != std::string_view::npos) refuse(member, "its name holds a NUL byte");
  if (!name.empty() && name[0] == '/') refuse(member, "its name is absolute");
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    refuse(member, "its name starts with a drive");
  std::string out;
  out.reserve(name.size());
  for (const std::string& c : split(name)) {
    if (c.empty() || c == ".") continue;
    if (c == "..") refuse(member, "its name climbs out of the cache folder with '..'");
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

std::vector<std::string> member_components(std::string_view name) {
  const std::string path = member_path(name);
  return path.empty() ? std::vector<std::string>{} : split(path);
}

// Checks by text alone, following no links, that a target read from a folder `depth` levels below
// the root never climbs above it. For a link at "a/b/l" (depth 2), "../../x" goes 2, 1, 0, 1 and
// passes, while "../../../x" would go below 0 and fails.
bool target_stays_inside(std::size_t depth, std::string_view target) {
  if (target.empty() || target[0] == '/') return false;
  for (const std::string& c : split(target)) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

bool target_stays_inside(const std::vector<std::string>& dir, std::string_view target) {
  return target_stays_inside(dir.size(), target);
}

// Reads the umask from /proc/self/status because umask() can only report it by setting it; falls
// back to 022 when there is no such file or no Umask line.
unsigned process_umask() {
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned mask = 022;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    }
    std::fclose(f);
    return mask & 0777;
  }
  return 022;
}

// Setuid, setgid and sticky bits are not restored from an upload.
unsigned restored_dir_mode(const tar::Entry& e) { return (e.mode & 0777) | 0700; }
// Only permission bits are kept, and the owner can always read a restored file and enter and write
// a restored folder.
unsigned restored_file_mode(const tar::Entry& e) { return (e.mode & 0777) | 0400; }

// Folders created only because a member lies inside them get what mkdir would give under the
// umask, plus owner rwx: umask 022 gives 0755, umask 077 gives 0700.
ConfinedTree::ConfinedTree(int root_fd)
    : root_(root_fd), cursor_(root_fd), umask_(process_umask()), default_dir_mode_((0777 & ~umask_) | 0700) {}

// Keyed by device and inode so finalize finds the folder however its walk reaches it; a later call
// for the same folder replaces the entry, and a missing name or non-folder records nothing.
void ConfinedTree::note_dir(int parent_fd, const std::string& name, const DirAttr& attr) {
  struct stat st;
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    dirs_[FileId{st.st_dev, st.st_ino}] = attr;
}

// Leaves cursor_ in the member's parent folder and puts the last piece in `leaf`: "a/b/c" enters
// "a/b" with leaf "c", while "c" stays at the root. With create false, a path that cannot be
// entered gives false; with create true it throws, refusing a link or file on the way.
bool ConfinedTree::enter_parent(const std::string& path, const std::string& member, bool create,
                                std::string& leaf) {
  const std::size_t slash = path.rfind('/');
  const std::string_view dir = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
  leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  const DirAttr implicit{default_dir_mode_};
  const bool there = cursor_.go_to(dir, create, [&](int parent, std::string_view name) {
    note_dir(parent, std::string(name), implicit);
  });
  if (there) return true;
  const int err = errno;
  if (!create) return false;
  if (err == ELOOP || err == ENOTDIR) refuse(member, "its path passes through a symbolic link or a file");
  throw_os_error(err, member);
}

// Makes room for a new non-folder at `name`: nothing happens if it is absent, a folder is refused,
// and a file or link is unlinked without being followed.
void ConfinedTree::clear_name(const std::string& name, const std::string& member) {
  struct stat st;
  if (::fstatat(cursor_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw_os_error(errno, member);
  }
  if (S_ISDIR(st.st_mode)) refuse(member, "it would replace a directory");
  if (::unlinkat(cursor_.fd(), name.c_str(), 0) != 0) throw_os_error(errno, member);
}

// Folders are made 0700 so members can still be written into them; the entry's own mode and time
// are only recorded for finalize. An existing folder is kept, an existing non-folder is refused.
void ConfinedTree::make_directory(const tar::Entry& e) {
  const std::string path = member_path(e.name);
  if (path.empty()) return;  // the root itself
  std::string name;
  enter_parent(path, e.name, true, name);
  struct stat st;
  if (::fstatat(cursor_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode))
      refuse(e.name, "a folder of this name would replace an earlier member that is no folder");
  } else if (::mkdirat(cursor_.fd(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    throw_os_error(errno, e.name);
  }
  const timespec ts = to_timespec(e);
  note_dir(cursor_.fd(), name, DirAttr{restored_dir_mode(e), true, ts.tv_sec, ts.tv_nsec});
}

// The caller must hand the returned descriptor to close_file. O_EXCL and O_NOFOLLOW stop the open
// from reusing a file or following a link; on EEXIST the old entry is cleared and the open tried
// once more.
int ConfinedTree::create_file(const tar::Entry& e) {
  const std::string path = member_path(e.name);
  if (path.empty()) refuse(e.name, "a file needs a name");
  std::string name;
  enter_parent(path, e.name, true, name);
  // Created with its final bits (the descriptor is writable whatever they
  // are); close_file corrects what the umask took away.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(cursor_.fd(), name.c_str(), kFlags, restored_file_mode(e));
  if (fd < 0 && errno == EEXIST) {
    clear_name(name, e.name);
    fd = ::openat(cursor_.fd(), name.c_str(), kFlags, restored_file_mode(e));
  }
  if (fd < 0) throw_os_error(errno, e.name);
  return fd;
}

// fchmod runs only when the umask took requested bits away: 0664 under umask 022 shares 020 and is
// set again, while 0644 shares nothing and is skipped. The descriptor is closed even after a
// failure, and the first error is thrown.
void ConfinedTree::close_file(int fd, const tar::Entry& e) {
  timespec ts[2] = {to_timespec(e), to_timespec(e)};
  int err = 0;
  if (::futimens(fd, ts) != 0) err = errno;
  const unsigned mode = restored_file_mode(e);
  if (err == 0 && (mode & umask_) != 0 && ::fchmod(fd, mode) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err) throw_os_error(err, e.name);
}

void ConfinedTree::make_symlink(const tar::Entry& e) {
  const std::string path = member_path(e.name);
  if (path.empty()) refuse(e.name, "a link needs a name");
  if (e.linkname.empty()) refuse(e.name, "its link target is empty");
  if (e.linkname[0] == '/') refuse(e.name, "its link target " + quoted_path(e.linkname) + " is absolute");
  const std::size_t depth = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
  if (!target_stays_inside(depth, e.linkname))
    refuse(e.name, "its link target " + quoted_path(e.linkname) + " lies outside the cache folder");
  std::string name;
  enter_parent(path, e.name, true, name);
  clear_name(name, e.name);
  if (::symlinkat(e.linkname.c_str(), cursor_.fd(), name.c_str()) != 0) throw_os_error(errno, e.name);
  timespec ts[2] = {to_timespec(e), to_timespec(e)};
  ::utimensat(cursor_.fd(), name.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// The target is normalised like a member name, and its folders must already exist, so a hard link
// can only name something restored earlier inside the root.
void ConfinedTree::make_hardlink(const tar::Entry& e) {
  const std::string path = member_path(e.name);
  if (path.empty()) refuse(e.name, "a link needs a name");
  if (e.linkname.empty() || e.linkname[0] == '/')
    refuse(e.name, "its link target " + quoted_path(e.linkname) + " is absolute or empty");
  std::string target;
  try {
    target = member_path(e.linkname);
  } catch (const RefusedMember&) {
    refuse(e.name, "its link target " + quoted_path(e.linkname) + " lies outside the cache folder");
  }
  if (target.empty()) refuse(e.name, "its link target is the cache folder itself");
  std::string source_name;
  if (!enter_parent(target, e.name, false, source_name))
    refuse(e.name, "its link target " + quoted_path(e.linkname) + " was not restored before it");
  // The cursor's descriptor is closed when it moves on: the source folder is
  // held by a descriptor of its own while the destination is looked up.
  FdGuard source{::dup(cursor_.fd())};
  if (source.fd < 0) throw_os_error(errno, e.name);
  std::string name;
  enter_parent(path, e.name, true, name);
  clear_name(name, e.name);
  // With flags 0, linkat links a symbolic link itself rather than its target, so the new name can
  // be a symbolic link read from a different folder, which is checked below.
  if (::linkat(source.fd, source_name.c_str(), cursor_.fd(), name.c_str(), 0) != 0) {
    if (errno == ENOENT)
      refuse(e.name, "its link target " + quoted_path(e.linkname) + " was not restored before it");
    throw_os_error(errno, e.name);
  }
  // A further name of a symbolic link is a symbolic link read from another
  // folder: its target is checked again from there.
  struct stat st;
  if (::fstatat(cursor_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    std::vector<char> buf(4096);
    ssize_t n = ::readlinkat(cursor_.fd(), name.c_str(), buf.data(), buf.size());
    std::string link_target(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::size_t depth = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
    if (!target_stays_inside(depth, link_target)) {
      ::unlinkat(cursor_.fd(), name.c_str(), 0);
      refuse(e.name, "it names a symbolic link whose target " + quoted_path(link_target) +
                         " lies outside the cache folder from there");
    }
  }
}

// Follows `target` from folder `dir`, reading each real symbolic link on the way, and tells
// whether it stays inside the root. A link's text is put in front of the remaining pieces, so it
// is read from the folder holding the link. From "a", "b/../../x" passes a/b, a, the root, then x.
// More than 40 links, an absolute or empty link, or one filling the buffer count as outside.
// cursor_ is left where the walk ended.
bool ConfinedTree::resolves_inside(const std::string& dir, const std::string& target) {
  if (target.empty() || target[0] == '/') return false;
  // `pos` is the place reached so far, by text; the cursor follows it as
  // long as it names real folders (`real`), and otherwise stays at the
  // deepest real folder on it, where nothing further can be a link.
  std::string pos = dir;
  bool real = cursor_.go_to(pos);
  std::deque<std::string> todo;
  for (auto& c : split(target)) todo.push_back(std::move(c));
  int hops = 0;
  std::vector<char> buf(4096);
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (pos.empty()) return false;
      const std::size_t slash = pos.rfind('/');
      pos.resize(slash == std::string::npos ? 0 : slash);
      if (real) {
        cursor_.up();
      } else if (pos.size() == cursor_.path().size()) {
        real = true;  // back at the cursor's folder
      }
      continue;
    }
    if (real) {
      struct stat st;
      if (::fstatat(cursor_.fd(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (++hops > 40) return false;
        ssize_t n = ::readlinkat(cursor_.fd(), c.c_str(), buf.data(), buf.size());
        if (n <= 0 || static_cast<std::size_t>(n) == buf.size() || buf[0] == '/') return false;
        auto parts = split(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        todo.insert(todo.begin(), parts.begin(), parts.end());
        continue;
      }
      real = cursor_.down(c);
    }
    if (!pos.empty()) pos += '/';
    pos += c;
  }
  return true;
}

// Folder modes and times are applied only here, because writing entries into a folder changes its
// time and a restored mode may lack owner write. Folders missing from dirs_, such as the root, are
// left as they are.
void ConfinedTree::finalize() {
  cursor_.up_to(0);
  fs::WalkVisitor visitor;
  visitor.entry = [&](fs::DirCursor& at, const std::string& name, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
      // Each link was checked by its text when it was made; a chain of links
      // made later could still lead out, so check them again through the
      // final tree.
      std::vector<char> buf(4096);
      ssize_t n = ::readlinkat(at.fd(), name.c_str(), buf.data(), buf.size());
      if (n < 0) throw_os_error(errno, at.path() + "/" + name);
      const std::string here = at.path();
      const std::string target(buf.data(), static_cast<std::size_t>(n));
      if (!resolves_inside(here, target)) {
        refuse(here.empty() ? name : here + "/" + name,
               "its link target " + quoted_path(target) + " resolves outside the cache folder");
      }
      // resolves_inside moves cursor_, the cursor this walk was given, so it is put back in this
      // folder before the walk goes on.
      if (!at.go_to(here)) throw_os_error(errno, here);
    }
    return S_ISDIR(st.st_mode);
  };
  visitor.leave = [&](fs::DirCursor& at, const std::string& name) {
    // The folder is reopened with O_NOFOLLOW and matched by device and inode, so only folders
    // noted during extraction get a recorded mode or time.
    FdGuard dir{::openat(at.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir.fd < 0) throw_os_error(errno, name);
    struct stat st;
    if (::fstat(dir.fd, &st) != 0) throw_os_error(errno, name);
    auto it = dirs_.find(FileId{st.st_dev, st.st_ino});
    if (it == dirs_.end()) return;
    const DirAttr& a = it->second;
    if (::fchmod(dir.fd, a.mode) != 0) throw_os_error(errno, name);
    if (a.has_time) {
      timespec ts[2];
      ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(a.sec);
      ts[0].tv_nsec = ts[1].tv_nsec = a.nsec;
      if (::futimens(dir.fd, ts) != 0) throw_os_error(errno, name);
    }
  };
  walk(cursor_, visitor);
}

}  // namespace qel::bundle
