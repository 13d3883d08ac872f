// One gzip member (RFC 1952) written to a file descriptor, deflated on all
// cores: the input is cut into blocks, each block is deflated on its own with
// the 32 KiB of input before it as preset dictionary and ends on a byte
// boundary (sync flush), so the blocks concatenate into one ordinary deflate
// stream; the CRC-32 of the blocks is combined in order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qel::gz {

struct WriterOptions {
  int level = 9;
  unsigned threads = 0;              // 0: the cores this process may run on
  std::size_t block_size = 512 * 1024;
};

// Cores this process may run on (its CPU affinity), at least 1.
unsigned usable_cores();

class ParallelWriter {
 public:
  // Writes the gzip header at once. `path` only names the file in errors.
  ParallelWriter(int fd, std::string path, WriterOptions options = {});
  ~ParallelWriter();
  ParallelWriter(const ParallelWriter&) = delete;
  ParallelWriter& operator=(const ParallelWriter&) = delete;

  void write(const void* data, std::size_t size);
  // Deflates what is left, ends the deflate stream and writes the trailer.
  // The descriptor stays open; nothing may be written afterwards.
  void finish();
  bool finished() const;
  std::uint64_t bytes_in() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::gz
