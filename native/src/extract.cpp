#include "qelnative/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "qelnative/os_error.hpp"

namespace qel::bundle {

namespace {

std::string join(const std::vector<std::string>& comps, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += comps[i];
  }
  return out;
}

[[noreturn]] void refuse(const std::string& member, const std::string& why) {
  throw RefusedMember("Refused archive member " + quoted_path(member) + ": " + why);
}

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

// Setuid, setgid and sticky bits are not restored from an upload.
unsigned restored_mode(const tar::Entry& e) { return e.mode & 0777; }

}  // namespace

std::vector<std::string> member_components(std::string_view name) {
  const std::string member(name);
  if (name.find('\0') != std::string_view::npos) refuse(member, "its name holds a NUL byte");
  if (!name.empty() && name[0] == '/') refuse(member, "its name is absolute");
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    refuse(member, "its name starts with a drive");
  std::vector<std::string> comps;
  for (auto& c : split(name)) {
    if (c.empty() || c == ".") continue;
    if (c == "..") refuse(member, "its name climbs out of the cache folder with '..'");
    comps.push_back(std::move(c));
  }
  return comps;
}

bool target_stays_inside(const std::vector<std::string>& dir, std::string_view target) {
  if (target.empty() || target[0] == '/') return false;
  std::size_t depth = dir.size();
  for (const auto& c : split(target)) {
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

ConfinedTree::ConfinedTree(int root_fd)
    : root_(root_fd), umask_(process_umask()), default_dir_mode_(0777 & ~umask_) {}

ConfinedTree::~ConfinedTree() { forget_cached_dir(); }

void ConfinedTree::forget_cached_dir() {
  if (cached_fd_ >= 0) ::close(cached_fd_);
  cached_fd_ = -1;
  cached_path_.clear();
}

int ConfinedTree::dir_fd(const std::vector<std::string>& comps, std::size_t count,
                         const std::string& member, bool create) {
  if (count == 0) return root_;
  std::string path = join(comps, count);
  if (cached_fd_ >= 0 && path == cached_path_) return cached_fd_;
  int cur = root_;
  for (std::size_t i = 0; i < count; ++i) {
    int next = ::openat(cur, comps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur, comps[i].c_str(), 0700) == 0) {
        dirs_.emplace(join(comps, i + 1), DirAttr{default_dir_mode_});
      } else if (errno != EEXIST) {
        int err = errno;
        if (cur != root_) ::close(cur);
        throw_os_error(err, join(comps, i + 1));
      }
      next = ::openat(cur, comps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    int err = errno;
    if (cur != root_) ::close(cur);
    if (next < 0) {
      if (!create) return -1;
      if (err == ELOOP || err == ENOTDIR)
        refuse(member, "its path passes through a symbolic link or a file");
      throw_os_error(err, join(comps, i + 1));
    }
    cur = next;
  }
  forget_cached_dir();
  cached_fd_ = cur;
  cached_path_ = std::move(path);
  return cur;
}

void ConfinedTree::clear_name(int dirfd, const std::string& name, const std::string& member) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw_os_error(errno, member);
  }
  if (S_ISDIR(st.st_mode)) refuse(member, "it would replace a directory");
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) throw_os_error(errno, member);
}

void ConfinedTree::make_directory(const tar::Entry& e) {
  auto comps = member_components(e.name);
  if (comps.empty()) return;  // the root itself
  int parent = dir_fd(comps, comps.size() - 1, e.name, true);
  const std::string& name = comps.back();
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0) throw_os_error(errno, e.name);
    forget_cached_dir();
  }
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error(errno, e.name);
  timespec ts = to_timespec(e);
  dirs_[join(comps, comps.size())] = DirAttr{restored_mode(e), true, ts.tv_sec, ts.tv_nsec};
}

int ConfinedTree::create_file(const tar::Entry& e) {
  auto comps = member_components(e.name);
  if (comps.empty()) refuse(e.name, "a file needs a name");
  int parent = dir_fd(comps, comps.size() - 1, e.name, true);
  const char* name = comps.back().c_str();
  // Created with its final bits (the descriptor is writable whatever they
  // are); close_file corrects what the umask took away.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, name, kFlags, restored_mode(e));
  if (fd < 0 && errno == EEXIST) {
    clear_name(parent, comps.back(), e.name);
    fd = ::openat(parent, name, kFlags, restored_mode(e));
  }
  if (fd < 0) throw_os_error(errno, e.name);
  return fd;
}

void ConfinedTree::close_file(int fd, const tar::Entry& e) {
  timespec ts[2] = {to_timespec(e), to_timespec(e)};
  int err = 0;
  if (::futimens(fd, ts) != 0) err = errno;
  const unsigned mode = restored_mode(e);
  if (err == 0 && (mode & umask_) != 0 && ::fchmod(fd, mode) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err) throw_os_error(err, e.name);
}

void ConfinedTree::make_symlink(const tar::Entry& e) {
  auto comps = member_components(e.name);
  if (comps.empty()) refuse(e.name, "a link needs a name");
  std::vector<std::string> dir(comps.begin(), comps.end() - 1);
  if (e.linkname.empty()) refuse(e.name, "its link target is empty");
  if (e.linkname[0] == '/') refuse(e.name, "its link target " + quoted_path(e.linkname) + " is absolute");
  if (!target_stays_inside(dir, e.linkname))
    refuse(e.name, "its link target " + quoted_path(e.linkname) + " lies outside the cache folder");
  int parent = dir_fd(comps, comps.size() - 1, e.name, true);
  clear_name(parent, comps.back(), e.name);
  if (::symlinkat(e.linkname.c_str(), parent, comps.back().c_str()) != 0) throw_os_error(errno, e.name);
  timespec ts[2] = {to_timespec(e), to_timespec(e)};
  ::utimensat(parent, comps.back().c_str(), ts, AT_SYMLINK_NOFOLLOW);
  symlinks_.emplace_back(std::move(comps), e.name);
}

void ConfinedTree::make_hardlink(const tar::Entry& e) {
  auto comps = member_components(e.name);
  if (comps.empty()) refuse(e.name, "a link needs a name");
  if (e.linkname.empty() || e.linkname[0] == '/')
    refuse(e.name, "its link target " + quoted_path(e.linkname) + " is absolute or empty");
  std::vector<std::string> target;
  try {
    target = member_components(e.linkname);
  } catch (const RefusedMember&) {
    refuse(e.name, "its link target " + quoted_path(e.linkname) + " lies outside the cache folder");
  }
  if (target.empty()) refuse(e.name, "its link target is the cache folder itself");
  int src_dir = dir_fd(target, target.size() - 1, e.name, false);
  if (src_dir < 0) refuse(e.name, "its link target " + quoted_path(e.linkname) + " was not restored before it");
  // The source folder's fd may be the cached one: keep it open while the
  // destination folder is looked up.
  int src = ::dup(src_dir);
  if (src < 0) throw_os_error(errno, e.name);
  try {
    int parent = dir_fd(comps, comps.size() - 1, e.name, true);
    clear_name(parent, comps.back(), e.name);
    if (::linkat(src, target.back().c_str(), parent, comps.back().c_str(), 0) != 0) {
      if (errno == ENOENT)
        refuse(e.name, "its link target " + quoted_path(e.linkname) + " was not restored before it");
      throw_os_error(errno, e.name);
    }
    // A further name of a symbolic link is a symbolic link read from another
    // folder: its target is checked again from there.
    struct stat st;
    if (::fstatat(parent, comps.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      std::vector<char> buf(4096);
      ssize_t n = ::readlinkat(parent, comps.back().c_str(), buf.data(), buf.size());
      std::string link_target(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
      if (!target_stays_inside(std::vector<std::string>(comps.begin(), comps.end() - 1), link_target)) {
        ::unlinkat(parent, comps.back().c_str(), 0);
        refuse(e.name, "it names a symbolic link whose target " + quoted_path(link_target) +
                           " lies outside the cache folder from there");
      }
      symlinks_.emplace_back(comps, e.name);
    }
  } catch (...) {
    ::close(src);
    throw;
  }
  ::close(src);
}

bool ConfinedTree::resolves_inside(const std::vector<std::string>& dir, const std::string& target) const {
  if (target.empty() || target[0] == '/') return false;
  std::vector<std::string> stack = dir;
  std::deque<std::string> todo;
  for (auto& c : split(target)) todo.push_back(std::move(c));
  int hops = 0;
  std::vector<char> buf(4096);
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
      continue;
    }
    stack.push_back(std::move(c));
    std::string path = join(stack, stack.size());
    struct stat st;
    if (::fstatat(root_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++hops > 40) return false;
    ssize_t n = ::readlinkat(root_, path.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) == buf.size() || buf[0] == '/') return false;
    stack.pop_back();
    auto parts = split(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return true;
}

void ConfinedTree::finalize() {
  forget_cached_dir();
  // Each link was checked by its text when it was made; a chain of links made
  // later could still lead out, so check them again through the final tree.
  std::vector<char> buf(4096);
  for (const auto& [comps, member] : symlinks_) {
    std::string path = join(comps, comps.size());
    int parent = dir_fd(comps, comps.size() - 1, member, false);
    if (parent < 0) continue;
    ssize_t n = ::readlinkat(parent, comps.back().c_str(), buf.data(), buf.size());
    if (n < 0) continue;  // replaced by a later member
    std::vector<std::string> dir(comps.begin(), comps.end() - 1);
    if (!resolves_inside(dir, std::string(buf.data(), static_cast<std::size_t>(n))))
      refuse(member, "its link target " + quoted_path(std::string(buf.data(), static_cast<std::size_t>(n))) +
                         " resolves outside the cache folder");
  }
  forget_cached_dir();
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
    auto comps = split(it->first);
    int fd = dir_fd(comps, comps.size(), it->first, false);
    if (fd < 0) continue;
    const DirAttr& a = it->second;
    if (::fchmod(fd, a.mode) != 0) throw_os_error(errno, it->first);
    if (a.has_time) {
      timespec ts[2];
      ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(a.sec);
      ts[0].tv_nsec = ts[1].tv_nsec = a.nsec;
      if (::futimens(fd, ts) != 0) throw_os_error(errno, it->first);
    }
    forget_cached_dir();
  }
}

}  // namespace qel::bundle
