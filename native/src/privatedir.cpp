/*
 * Opens a chain of folders and checks that each belongs to the effective user and cannot be
 * written by group or others. When asked, it first creates missing folders with mode 0700.
 * open_private_folders opens the root by path, then opens each further name through openat on the
 * descriptor of the folder before it. Each step is thus resolved inside a folder already opened
 * and checked. Failures are reported as UnsafeFolder with the quoted folder and a reason.
 */
#include "qelnative/privatedir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qelnative/os_error.hpp"

namespace qel::fs {

namespace {

// O_NOFOLLOW makes the open fail when the final name is a symbolic link, and O_DIRECTORY makes it
// fail when that name is not a folder.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string why_not(int err) { return std::strerror(err); }

// Makes the missing folders above `path`, each private.
void make_parents(const std::string& path) {
  // Makes each prefix that ends before a slash, skipping a leading one. "/srv/a/b" makes /srv and
  // /srv/a, and the last element is left for open_checked. Folders that already exist are kept as
  // they are.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      throw UnsafeFolder(parent, "it cannot be made (" + why_not(errno) + ")");
    }
  }
}

// Opens `name` in `dir_fd` (made first when missing, if `create`) and checks
// it; `shown` names it in errors.
int open_checked(int dir_fd, const std::string& name, const std::string& shown, bool create) {
  if (create && ::mkdirat(dir_fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
    throw UnsafeFolder(shown, "it cannot be made (" + why_not(errno) + ")");
  }
  const int fd = ::openat(dir_fd, name.c_str(), kFolderFlags);
  if (fd < 0) {
    // errno is saved before fstatat, which may change it, so the final message reports the failure
    // of the open.
    const int err = errno;
    if (err == ENOENT && !create) throw UnsafeFolder(shown, "it vanished while it was in use");
    struct stat st;
    // Looks at the name without following links, only to give a clearer reason.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) throw UnsafeFolder(shown, "it is a symbolic link");
      if (!S_ISDIR(st.st_mode)) throw UnsafeFolder(shown, "it is not a folder");
    }
    throw UnsafeFolder(shown, "it cannot be opened (" + why_not(err) + ")");
  }
  struct stat st;
  std::string reason;
  if (::fstat(fd, &st) != 0) {
    reason = "it cannot be examined (" + why_not(errno) + ")";
  } else if (st.st_uid != ::geteuid()) {
    reason = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    // The mode is shown as four octal digits, so a folder with mode 0777 is reported as "mode
    // 0777".
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    reason = std::string("group or other users can write to it (mode ") + mode + ")";
  }
  if (!reason.empty()) {
    ::close(fd);
    throw UnsafeFolder(shown, reason);
  }
  return fd;
}

}  // namespace

UnsafeFolder::UnsafeFolder(std::string folder, std::string reason)
    : std::runtime_error(quoted_path(folder) + " cannot be used: " + reason),
      folder_(std::move(folder)),
      reason_(std::move(reason)) {}

// Returns a descriptor for the innermost folder, which the caller must close. Each intermediate
// descriptor is closed once the next one is open, and the current one is closed before any
// exception leaves. Names below the root must each be one element, never "." or "..".
int open_private_folders(const std::string& root, const std::vector<std::string>& below, bool create) {
  if (root.empty()) throw UnsafeFolder(root, "it names no folder");
  if (create) make_parents(root);
  int fd = open_checked(AT_FDCWD, root, root, create);
  std::string shown = root;
  for (const auto& name : below) {
    shown += (shown.back() == '/' ? "" : "/") + name;
    int inner;
    try {
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        throw UnsafeFolder(shown, "it is no single folder name");
      }
      inner = open_checked(fd, name, shown, create);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    fd = inner;
  }
  return fd;
}

}  // namespace qel::fs
