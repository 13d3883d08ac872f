// Writing archive members below one root folder and nowhere else: names are
// vetted, folders are entered one component at a time by descriptor without
// following symbolic links, and links must point inside the root.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qelnative/dirwalk.hpp"
#include "qelnative/tar.hpp"

namespace qel::bundle {

// A member that may not be written: its name or link target leaves the root,
// or it is of a kind that is never restored. The text names the member.
class RefusedMember : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A member name made plain: its components joined by '/', "." and empty ones
// dropped. Refuses absolute names, drive prefixes, NUL bytes and ".."
// components.
std::string member_path(std::string_view name);
// The same, split into components.
std::vector<std::string> member_components(std::string_view name);

// Whether a link target, read from a folder `depth` levels below the root,
// stays inside the root by its text alone.
bool target_stays_inside(std::size_t depth, std::string_view target);
bool target_stays_inside(const std::vector<std::string>& dir, std::string_view target);

// The process's file-creation mask, read without changing it.
unsigned process_umask();

// Restored entries keep their stored permission bits plus the owner's
// access (read, write and search on folders, read on files): whatever the
// archive says, the restored tree can be measured, packed again and cleared.
unsigned restored_dir_mode(const tar::Entry& entry);
unsigned restored_file_mode(const tar::Entry& entry);

class ConfinedTree {
 public:
  // `root_fd` is an open directory; it is not closed here.
  explicit ConfinedTree(int root_fd);
  ConfinedTree(const ConfinedTree&) = delete;
  ConfinedTree& operator=(const ConfinedTree&) = delete;

  // Refuses to replace an earlier member that is no folder.
  void make_directory(const tar::Entry& entry);
  // A new, empty regular file for the member, open for writing.
  int create_file(const tar::Entry& entry);
  // Sets the file's permission bits and times and closes it.
  void close_file(int fd, const tar::Entry& entry);
  void make_symlink(const tar::Entry& entry);
  void make_hardlink(const tar::Entry& entry);
  // Checks that every symbolic link, resolved through the finished tree,
  // points inside it, then sets the folders' permission bits and times
  // (after their content).
  void finalize();

 private:
  struct DirAttr {
    unsigned mode;
    bool has_time = false;
    long long sec = 0;
    long nsec = 0;
  };
  struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
  };
  struct FileIdHash {
    std::size_t operator()(const FileId& id) const noexcept { return std::hash<ino_t>()(id.ino) ^ id.dev; }
  };

  // Moves the cursor to the folder that holds the plain member path `path`
  // and returns the path's last component. Missing folders are made when
  // `create` is set; without it, false is returned for a missing folder.
  bool enter_parent(const std::string& path, const std::string& member, bool create, std::string& leaf);
  void note_dir(int parent_fd, const std::string& name, const DirAttr& attr);
  // Removes a non-directory in the way of a new entry; refuses to replace a
  // directory.
  void clear_name(const std::string& name, const std::string& member);
  // Whether `target`, read from the folder `dir`, resolves inside the root
  // through the links of the tree as it stands.
  bool resolves_inside(const std::string& dir, const std::string& target);

  int root_;
  fs::DirCursor cursor_;
  unsigned umask_;
  unsigned default_dir_mode_;
  std::unordered_map<FileId, DirAttr, FileIdHash> dirs_;
};

}  // namespace qel::bundle
