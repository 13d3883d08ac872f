#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "qelnative/bundle.hpp"
#include "qelnative/dirwalk.hpp"
#include "qelnative/extract.hpp"
#include "qelnative/gzip_reader.hpp"
#include "qelnative/os_error.hpp"
#include "qelnative/tar.hpp"
#include "qelnative/treewipe.hpp"

namespace qel::bundle {

namespace {

// "pipeline.json" is read into memory to be checked; a description this
// large is no description.
constexpr std::uint64_t kMaxDescription = 64ull << 20;

void make_parents(const std::string& dir) {
  if (dir.empty()) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw_os_error(ENOTDIR, dir);
    return;
  }
  std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) make_parents(dir.substr(0, slash));
  // Folders that lead to a cache are made private.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error(errno, dir);
}

std::string parent_of(const std::string& path) {
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  std::size_t slash = path.find_last_of('/', end);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  std::size_t slash = path.find_last_of('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// Leftovers of imports into `cache_dir` that no longer run (the server
// stopped midway): their staging and set-aside folders, which a running
// import keeps locked.
void sweep_leftovers(const std::string& cache_dir) {
  const std::string parent = parent_of(cache_dir);
  std::string prefix(1, '.');
  prefix += base_of(cache_dir);
  prefix += '.';
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return;
  std::vector<std::string> names;
  try {
    names = qel::fs::list_folder(parent_fd, parent);
  } catch (const std::exception&) {
  }
  for (const auto& name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string tag = name.substr(prefix.size());
    if (tag.rfind("import-", 0) != 0 && tag.rfind("old-", 0) != 0) continue;
    int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) qel::fs::remove_tree_best_effort(parent + "/" + name);
    ::close(fd);
  }
  ::close(parent_fd);
}

// A fresh folder beside the cache folder that receives the members; put in
// place of the cache folder only when everything is written. It stays locked
// while this import runs, so that no other import takes it for a leftover.
class Staging {
 public:
  explicit Staging(std::string cache_dir) : cache_dir_(std::move(cache_dir)) {}
  ~Staging() {
    tree_.reset();
    if (!path_.empty() && !committed_) qel::fs::remove_tree_best_effort(path_);
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& path() {
    open();
    return path_;
  }
  ConfinedTree& tree() {
    open();
    return *tree_;
  }

  // Puts the staging folder in place of the cache folder, unless `proceed`
  // says no at the last moment; false then.
  bool commit(const std::function<bool()>& proceed) {
    open();
    tree_->finalize();
    tree_.reset();
    if (proceed && !proceed()) return false;
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, cache_dir_.c_str(), RENAME_EXCHANGE) == 0) {
      committed_ = true;
      qel::fs::remove_tree_best_effort(path_);  // now the previous cache
      return true;
    }
    if (errno == ENOENT) {  // no previous cache folder
      if (::rename(path_.c_str(), cache_dir_.c_str()) != 0) throw_os_error(errno, cache_dir_);
      committed_ = true;
      return true;
    }
    // The file system cannot exchange: move the old folder aside first.
    std::string aside = make_sibling("old");
    if (::rename(cache_dir_.c_str(), aside.c_str()) != 0) {
      int err = errno;
      ::rmdir(aside.c_str());
      throw_os_error(err, cache_dir_);
    }
    if (::rename(path_.c_str(), cache_dir_.c_str()) != 0) {
      int err = errno;
      ::rename(aside.c_str(), cache_dir_.c_str());
      throw_os_error(err, cache_dir_);
    }
    committed_ = true;
    qel::fs::remove_tree_best_effort(aside);
    return true;
  }

 private:
  std::string make_sibling(const char* tag) {
    std::string tmpl = parent_of(cache_dir_) + "/." + base_of(cache_dir_) + "." + tag + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw_os_error(errno, tmpl);
    return tmpl;
  }

  void open() {
    if (tree_) return;
    make_parents(parent_of(cache_dir_));
    sweep_leftovers(cache_dir_);
    path_ = make_sibling("import");
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) throw_os_error(errno, path_);
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw_os_error(errno, path_);
    // mkdtemp made it 0700: the restored cache folder stays private.
    tree_ = std::make_unique<ConfinedTree>(fd_);
  }

  std::string cache_dir_;
  std::string path_;
  int fd_ = -1;
  std::unique_ptr<ConfinedTree> tree_;
  bool committed_ = false;
};

bool is_archive_fault(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const tar::FormatError&) {
    return true;
  } catch (const gz::CorruptStream&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A sparse file: each run of stored data at its offset, holes between them
// and up to the file's size.
void write_sparse(int fd, const tar::Entry& e, tar::Reader& reader) {
  std::size_t run = 0;
  std::uint64_t left = 0;  // of the current run
  auto next_run = [&] {
    while (run < e.sparse.size() && e.sparse[run].length == 0) ++run;
    if (run == e.sparse.size()) return;
    if (::lseek(fd, static_cast<off_t>(e.sparse[run].offset), SEEK_SET) < 0) throw_os_error(errno, e.name);
    left = e.sparse[run].length;
  };
  next_run();
  reader.read_data([&](const unsigned char* p, std::size_t n) {
    // The reader checked that the runs hold exactly the stored bytes.
    while (n > 0) {
      if (run == e.sparse.size()) throw tar::FormatError("sparse member " + e.name + " holds more data than its map");
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
      write_all(fd, p, take, e.name);
      p += take;
      n -= take;
      left -= take;
      if (left == 0) {
        ++run;
        next_run();
      }
    }
  });
  if (::ftruncate(fd, static_cast<off_t>(e.real_size)) != 0) throw_os_error(errno, e.name);
}

// Writes one member; an error of the member itself is returned, a fault of
// the archive (which ends the reading) is thrown.
std::exception_ptr extract_member(ConfinedTree& tree, const tar::Entry& e, tar::Reader& reader) {
  try {
    switch (e.kind) {
      case tar::Kind::Directory:
        tree.make_directory(e);
        break;
      case tar::Kind::File: {
        int fd = tree.create_file(e);
        try {
          if (e.is_sparse) {
            write_sparse(fd, e, reader);
          } else {
            reader.read_data([&](const unsigned char* p, std::size_t n) { write_all(fd, p, n, e.name); });
          }
        } catch (...) {
          ::close(fd);
          throw;
        }
        tree.close_file(fd, e);
        break;
      }
      case tar::Kind::Symlink:
        tree.make_symlink(e);
        break;
      case tar::Kind::HardLink:
        tree.make_hardlink(e);
        break;
      case tar::Kind::Special:
        throw RefusedMember("Refused archive member " + quoted_path(e.name) +
                            ": devices and pipes are not restored");
    }
    return nullptr;
  } catch (...) {
    auto err = std::current_exception();
    if (is_archive_fault(err)) throw;
    return err;
  }
}

RestoreOutcome restore_members(std::span<const unsigned char> archive, const std::string& cache_dir,
                               const RestoreHooks& hooks, std::function<void(std::size_t)> input_used) {
  gz::InflateSource source(archive.data(), archive.size(), 1 << 20, /*background=*/true,
                           std::move(input_used));
  tar::Reader reader(source);
  Staging staging(cache_dir);

  enum class State { Unchecked, Accepted, Rejected, Failed } state = State::Unchecked;
  bool description_seen = false;
  std::exception_ptr check_error;    // raised once the archive is read through
  std::exception_ptr member_error;   // first member that could not be written
  tar::Entry e;
  while (reader.next(e)) {
    if (e.name == kDescriptionName) {
      if (description_seen) throw InvalidArchive("the archive holds more than one pipeline.json");
      description_seen = true;
      try {
        if (e.kind != tar::Kind::File || e.is_sparse)
          throw std::runtime_error("archive member 'pipeline.json' is not a plain regular file");
        if (e.size > kMaxDescription) throw std::runtime_error("archive member 'pipeline.json' is too large");
        std::string text;
        text.reserve(e.size);
        reader.read_data([&](const unsigned char* p, std::size_t n) { text.append(reinterpret_cast<const char*>(p), n); });
        state = hooks.check(std::move(text)) == Verdict::Accept ? State::Accepted : State::Rejected;
      } catch (...) {
        auto err = std::current_exception();
        if (is_archive_fault(err)) throw;
        check_error = err;
        state = State::Failed;
      }
      if (state == State::Accepted && !member_error) hooks.extracting(staging.path());
      continue;
    }
    // After a failed or rejected check the rest is only read through, so
    // that a broken archive is still told apart.
    if (state == State::Rejected || state == State::Failed || member_error) continue;
    member_error = extract_member(staging.tree(), e, reader);
  }
  source.finish();
  if (!description_seen) throw InvalidArchive("the archive has no member named pipeline.json");
  if (check_error) std::rethrow_exception(check_error);
  if (state == State::Rejected) return RestoreOutcome::Rejected;
  if (member_error) std::rethrow_exception(member_error);
  if (!staging.commit(hooks.proceed)) return RestoreOutcome::Abandoned;
  return RestoreOutcome::Restored;
}

RestoreOutcome restore_checked(std::span<const unsigned char> archive, const std::string& cache_dir,
                               const RestoreHooks& hooks, std::function<void(std::size_t)> input_used = {}) {
  try {
    return restore_members(archive, cache_dir, hooks, std::move(input_used));
  } catch (const gz::NotGzip& e) {
    throw InvalidArchive(e.what());
  } catch (const tar::FormatError& e) {
    throw InvalidArchive(e.what());
  }
}

// An archive file mapped for reading. The pages that the inflater has read
// through are dropped from the mapping as it goes (the file keeps them), so
// the process holds a few MiB of the archive at a time, whatever its size.
class MappedArchive {
 public:
  MappedArchive(int fd, std::uint64_t offset) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw_os_error(errno, "archive");
    size_ = static_cast<std::size_t>(st.st_size);
    offset_ = std::min<std::size_t>(offset, size_);
    if (size_ == 0) return;
    void* base = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (base == MAP_FAILED) throw_os_error(errno, "archive");
    base_ = static_cast<unsigned char*>(base);
    ::madvise(base_, size_, MADV_SEQUENTIAL);
    dropped_ = offset_ & ~(page() - 1);
  }
  ~MappedArchive() {
    if (base_) ::munmap(base_, size_);
  }

  std::span<const unsigned char> bytes() const {
    if (!base_) return {};
    return {base_ + offset_, size_ - offset_};
  }

  // `used` bytes of bytes() have been read.
  void read_through(std::size_t used) {
    const std::size_t upto = (offset_ + used) & ~(page() - 1);
    if (upto < dropped_ + kDropStep) return;
    ::madvise(base_ + dropped_, upto - dropped_, MADV_DONTNEED);
    dropped_ = upto;
  }

 private:
  static constexpr std::size_t kDropStep = 4 << 20;
  static std::size_t page() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

  unsigned char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t offset_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace

RestoreOutcome restore(std::span<const unsigned char> archive, const std::string& cache_dir,
                       const RestoreHooks& hooks) {
  return restore_checked(archive, cache_dir, hooks);
}

RestoreOutcome restore(int fd, std::uint64_t offset, const std::string& cache_dir, const RestoreHooks& hooks) {
  MappedArchive archive(fd, offset);
  return restore_checked(archive.bytes(), cache_dir, hooks,
                         [&archive](std::size_t used) { archive.read_through(used); });
}

}  // namespace qel::bundle
