// Streaming inflate of a gzip stream held in memory: the decompressed bytes
// come out a piece at a time, never whole.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

#include "qelnative/tar.hpp"

namespace qel::gz {

// The bytes do not start with a gzip header.
class NotGzip : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A gzip stream that breaks off or fails its checks after a valid header.
class CorruptStream : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Concatenated gzip members read as one stream; bytes after the last member
// that do not start another one are ignored.
class InflateSource : public tar::Source {
 public:
  // Checks the first member's header (NotGzip). `data` must outlive this.
  // With `background`, inflating runs ahead on a thread of its own (into a
  // ring of four pieces), so it overlaps with the reader's work.
  // `input_used`, when given, learns how many bytes of `data` the inflater
  // has read so far (from the inflating thread): they are not read again.
  InflateSource(const unsigned char* data, std::size_t size, std::size_t piece_size = 256 * 1024,
                bool background = false, std::function<void(std::size_t)> input_used = {});
  ~InflateSource() override;

  std::span<const unsigned char> peek() override;
  void consume(std::size_t n) override;
  // Inflates the rest of the current member, checking its trailer.
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::gz
