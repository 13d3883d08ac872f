// POSIX tar (pax interchange format) writing, and streaming reading of the
// ustar, pax and GNU forms.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::tar {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kRecord = 20 * kBlock;  // archives end on a record boundary

enum class Kind { File, HardLink, Symlink, Directory, Special };

// One run of stored data of a sparse file: `length` bytes at `offset`; the
// file has holes elsewhere.
struct SparseRun {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Entry {
  std::string name;      // relative member name; no trailing '/' for directories
  std::string linkname;  // target of a link
  Kind kind = Kind::File;
  char typeflag = '0';   // as stored (reading) / derived from kind (writing)
  std::uint32_t mode = 0644;  // permission bits (07777)
  std::uint64_t uid = 0, gid = 0;
  std::uint64_t size = 0;     // data bytes of a regular file
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  // A sparse file (GNU 'S', pax GNU.sparse 0.0, 0.1 and 1.0): its data
  // (`size` bytes, read through read_data) fills `sparse` in order, and the
  // file is `real_size` bytes long.
  bool is_sparse = false;
  std::vector<SparseRun> sparse;
  std::uint64_t real_size = 0;
};

// The bytes of an archive are not a tar archive, or end inside a header or
// inside member data.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decimal pax form of a time: "1700000000.25", "-1.5", "12".
std::string format_pax_time(std::int64_t sec, std::uint32_t nsec);
// Inverse of format_pax_time; false for text that is no such number.
bool parse_pax_time(std::string_view text, std::int64_t& sec, std::uint32_t& nsec);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const void* data, std::size_t size) = 0;
};

// Every member gets a pax extended header carrying its modification time with
// the fraction of a second, plus path/linkpath/size/uid/gid when they do not
// fit the ustar fields.
class Writer {
 public:
  explicit Writer(Sink& sink) : sink_(sink) {}
  // Header of an entry; a regular file's `size` data bytes follow through
  // write_data, then end_data.
  void add(const Entry& entry);
  void write_data(const void* data, std::size_t size);
  void end_data();
  // End-of-archive marker, padded to a whole record.
  void close();
  std::uint64_t offset() const { return offset_; }

 private:
  void emit(const void* data, std::size_t size);
  void emit_header(const Entry& entry, std::string_view name, std::string_view linkname,
                   char typeflag, std::uint64_t size);

  Sink& sink_;
  std::uint64_t offset_ = 0;
  std::uint64_t data_left_ = 0;
  std::uint64_t data_size_ = 0;
};

// Decompressed bytes handed out in pieces, without copying.
class Source {
 public:
  virtual ~Source() = default;
  // Bytes available now; empty only at the end of the stream.
  virtual std::span<const unsigned char> peek() = 0;
  // Marks n bytes of the last peek as used; they stay readable until the
  // next peek.
  virtual void consume(std::size_t n) = 0;
};

class Reader {
 public:
  explicit Reader(Source& source) : src_(source) {}
  // Reads the next member's header, with pax and GNU long-name records
  // applied. False at the end of the archive (two zero blocks, or the data
  // ending on a header boundary). The data of the previous member is skipped
  // if it was not read.
  bool next(Entry& entry);
  // The data of the current member, piece by piece as it is decompressed.
  void read_data(const std::function<void(const unsigned char*, std::size_t)>& fn);
  void skip_data();
  std::uint64_t members_read() const { return members_; }

 private:
  bool read_block(unsigned char* block);  // false at a clean end
  // The sparse map that a pax 1.0 sparse member carries ahead of its data.
  void read_sparse_map(Entry& entry);
  std::string read_small(std::uint64_t size, const char* what);
  void skip_bytes(std::uint64_t n);

  Source& src_;
  std::uint64_t data_left_ = 0;   // of the current member
  std::uint64_t pad_left_ = 0;
  std::uint64_t members_ = 0;
  std::uint64_t blocks_ = 0;
  bool ended_ = false;
  std::map<std::string, std::string> global_;
};

}  // namespace qel::tar
