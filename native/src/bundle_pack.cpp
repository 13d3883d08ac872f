/*
 * Writes a gzip-compressed tar archive of one description path followed by a list of folders.
 * `pack` opens the output file and stacks a `gz::ParallelWriter`, a `GzipSink` that forwards the
 * tar bytes to it, and a `tar::Writer`; `TreePacker` then adds each source in turn. `TreePacker`
 * stats each entry without following links and reaches everything below a folder through
 * descriptors via `qel::fs::walk`. It keeps one read buffer and one map of multiply-linked inodes
 * across all `add` calls, so a file linked from two sources is stored once and then as a hard
 * link. On failure the gzip stream is still finished before the error propagates.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "qelnative/bundle.hpp"
#include "qelnative/dirwalk.hpp"
#include "qelnative/os_error.hpp"
#include "qelnative/tar.hpp"

namespace qel::bundle {

namespace {

// Holds a reference only, so the gzip writer must outlive the sink.
class GzipSink : public tar::Sink {
 public:
  explicit GzipSink(gz::ParallelWriter& gz) : gz_(gz) {}
  void write(const void* data, std::size_t size) override { gz_.write(data, size); }

 private:
  gz::ParallelWriter& gz_;
};

class TreePacker {
 public:
  // The 256 KiB buffer is reused for the data of every file packed.
  explicit TreePacker(tar::Writer& tar) : tar_(tar), buf_(256 * 1024) {}

  // Stores `path` under `arcname`, and everything below it when it is a
  // folder. Below the top, entries are reached by descriptor: a folder of
  // any depth is packed.
  void add(const std::string& path, const std::string& arcname) {
    struct stat st;
    // lstat, so a symlink given as the top path is stored as a link, not followed.
    if (::lstat(path.c_str(), &st) != 0) throw_os_error(errno, path);
    if (!S_ISDIR(st.st_mode)) {
      // A top path that is not a folder is opened by its full path relative to the working
      // directory.
      add_entry(AT_FDCWD, path, path, arcname, st);
      return;
    }
    // O_NOFOLLOW makes the open fail if the top path is a symlink.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_os_error(errno, path);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    // The top folder's own entry goes through "." in its descriptor, with the stat taken above.
    add_entry(fd, ".", path, arcname, st);
    qel::fs::DirCursor cursor(fd);
    qel::fs::WalkVisitor visitor;
    visitor.entry = [&](qel::fs::DirCursor& at, const std::string& name, const struct stat& entry) {
      // The path below the top: with the cursor at "a/b" and name "c", rel is "a/b/c" and the
      // member is stored as arcname + "/a/b/c".
      const std::string rel = at.path().empty() ? name : at.path() + "/" + name;
      add_entry(at.fd(), name, path + "/" + rel, arcname + "/" + rel, entry);
      // Returning true asks the walk to descend, and only folders are entered.
      return S_ISDIR(entry.st_mode);
    };
    // Any folder that cannot be opened or listed ends the pack, naming its full path.
    visitor.unreadable = [&](qel::fs::DirCursor& at, const std::string& name, int err) {
      throw_os_error(err, path + "/" + (at.path().empty() ? name : at.path() + "/" + name));
    };
    qel::fs::walk(cursor, visitor);
  }

 private:
  // One member: `name` in the folder `dir_fd`, `shown` naming it in errors.
  void add_entry(int dir_fd, const std::string& name, const std::string& shown, const std::string& arcname,
                 const struct stat& st) {
    tar::Entry e;
    e.name = arcname;
    // Keeps permissions plus the setuid, setgid and sticky bits; the file type travels in the
    // entry kind.
    e.mode = st.st_mode & 07777;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    e.mtime_sec = st.st_mtim.tv_sec;
    e.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      if (st.st_nlink > 1) {
        // The first arcname seen for a device and inode pair wins; later names become hard links
        // to it. The same arcname seen again is stored as a file again rather than a link to
        // itself.
        auto [it, first] = inodes_.try_emplace({st.st_dev, st.st_ino}, arcname);
        if (!first && it->second != arcname) {
          e.kind = tar::Kind::HardLink;
          e.linkname = it->second;
          tar_.add(e);
          return;
        }
      }
      add_file(dir_fd, name, shown, e, static_cast<std::uint64_t>(st.st_size));
    } else if (S_ISDIR(st.st_mode)) {
      e.kind = tar::Kind::Directory;
      tar_.add(e);
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = tar::Kind::Symlink;
      e.linkname = read_link(dir_fd, name, shown, static_cast<std::size_t>(st.st_size));
      tar_.add(e);
    }
    // Devices, pipes and sockets are not cache content: left out.
  }

  void add_file(int dir_fd, const std::string& name, const std::string& shown, tar::Entry& e,
                std::uint64_t size) {
    // Opened by name relative to its folder; O_NOFOLLOW fails if the entry was replaced by a
    // symlink since it was stat'ed.
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_os_error(errno, shown);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    e.kind = tar::Kind::File;
    e.size = size;
    // The header carries the size from stat before any data is read, so exactly that many bytes
    // follow: a file that shrank raises an error, and bytes it gained are not read.
    tar_.add(e);
    std::uint64_t left = size;
    while (left > 0) {
      ssize_t n = ::read(fd, buf_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf_.size())));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, shown);
      }
      if (n == 0) throw std::runtime_error("unexpected end of data: " + quoted_path(shown) + " shrank while it was read");
      tar_.write_data(buf_.data(), static_cast<std::size_t>(n));
      left -= static_cast<std::uint64_t>(n);
    }
    tar_.end_data();
  }

  static std::string read_link(int dir_fd, const std::string& name, const std::string& shown, std::size_t hint) {
    // readlinkat neither terminates nor reports truncation, so the buffer is one byte larger than
    // needed. A result shorter than the buffer is whole; e.g. hint 10 gives 65 bytes, and a
    // 65-byte result doubles the buffer to 130 and reads again.
    std::string target(std::max<std::size_t>(hint, 64) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
      if (n < 0) throw_os_error(errno, shown);
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        return target;
      }
      target.resize(target.size() * 2);
    }
  }

  tar::Writer& tar_;
  std::vector<char> buf_;
  std::map<std::pair<dev_t, ino_t>, std::string> inodes_;
};

}  // namespace

void pack(const std::string& archive_path, const PackSource& description,
          const std::vector<PackSource>& folders, const gz::WriterOptions& options) {
  int fd = ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_os_error(errno, archive_path);
  try {
    gz::ParallelWriter gz(fd, archive_path, options);
    GzipSink sink(gz);
    tar::Writer tar(sink);
    TreePacker packer(tar);
    try {
      packer.add(description.path, description.arcname);
      for (const auto& folder : folders) packer.add(folder.path, folder.arcname);
      // The tar end is written before the gzip stream is finished.
      tar.close();
    } catch (...) {
      // Keep what was written readable: end the compressed stream.
      try {
        // Errors of finishing here are swallowed so that the original exception is the one
        // rethrown.
        gz.finish();
      } catch (...) {
      }
      throw;
    }
    gz.finish();
  } catch (...) {
    ::close(fd);
    throw;
  }
  // The close result is checked only on success; on the failure path the earlier exception is what
  // the caller sees.
  if (::close(fd) != 0) throw_os_error(errno, archive_path);
}

}  // namespace qel::bundle
