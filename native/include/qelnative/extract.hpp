// Writing archive members below one root folder and nowhere else: names are
// vetted, every path is opened one component at a time without following
// symbolic links, and links must point inside the root.
#pragma once
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qelnative/tar.hpp"

namespace qel::bundle {

// A member that may not be written: its name or link target leaves the root,
// or it is of a kind that is never restored. The text names the member.
class RefusedMember : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folder components of a member name, "." and empty ones dropped.
// Refuses absolute names, drive prefixes, NUL bytes and ".." components.
std::vector<std::string> member_components(std::string_view name);

// Whether a link target, read from the folder `dir` (components below the
// root), stays inside the root by its text alone.
bool target_stays_inside(const std::vector<std::string>& dir, std::string_view target);

// The process's file-creation mask, read without changing it.
unsigned process_umask();

class ConfinedTree {
 public:
  // `root_fd` is an open directory; it is not closed here.
  explicit ConfinedTree(int root_fd);
  ~ConfinedTree();
  ConfinedTree(const ConfinedTree&) = delete;
  ConfinedTree& operator=(const ConfinedTree&) = delete;

  void make_directory(const tar::Entry& entry);
  // A new, empty regular file for the member, open for writing.
  int create_file(const tar::Entry& entry);
  // Sets the file's permission bits and times and closes it.
  void close_file(int fd, const tar::Entry& entry);
  void make_symlink(const tar::Entry& entry);
  void make_hardlink(const tar::Entry& entry);
  // Checks that every symbolic link, resolved through the finished tree,
  // points inside it, then sets the directories' permission bits and times
  // (deepest first, after their content).
  void finalize();

 private:
  struct DirAttr {
    unsigned mode;
    bool has_time = false;
    long long sec = 0;
    long nsec = 0;
  };
  // Directory fd for the first `count` components (not to be closed by the
  // caller); missing folders are created when `create` is set, else -1.
  int dir_fd(const std::vector<std::string>& comps, std::size_t count, const std::string& member,
             bool create);
  void forget_cached_dir();
  // Removes a non-directory in the way of a new entry; refuses to replace a
  // directory.
  void clear_name(int dirfd, const std::string& name, const std::string& member);
  bool resolves_inside(const std::vector<std::string>& dir, const std::string& target) const;

  int root_;
  unsigned umask_;
  unsigned default_dir_mode_;
  std::string cached_path_;
  int cached_fd_ = -1;
  std::map<std::string, DirAttr> dirs_;
  std::vector<std::pair<std::vector<std::string>, std::string>> symlinks_;  // link path, member name
};

}  // namespace qel::bundle
