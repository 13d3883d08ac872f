/*
 * Writes a gzip stream to a descriptor and compresses it in parallel. Input is cut into fixed-size
 * blocks, and a pool of worker threads deflates each block on its own, with the 32 KiB before it
 * as a preset dictionary. The calling thread writes the outputs in input order. Each non-final
 * block ends with a sync flush on a byte boundary, so the outputs join into one deflate stream,
 * and the last block ends it. The constructor writes the header; after any number of write calls,
 * finish drains the blocks and writes the CRC-32 and length trailer.
 */
#include "qelnative/gzip_writer.hpp"

#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qelnative/os_error.hpp"

namespace qel::gz {

namespace {

// Deflate's reach back: the size of each block's dictionary and the smallest block size allowed.
constexpr std::size_t kWindow = 32 * 1024;

struct Block {
  std::vector<unsigned char> in;
  std::vector<unsigned char> dict;  // the input just before this block
  std::vector<unsigned char> out;
  uLong crc = 0;
  bool last = false;
  bool done = false;
  std::exception_ptr error;
};

class RawDeflate {
 public:
  explicit RawDeflate(int level) {
    std::memset(&zs_, 0, sizeof zs_);
    // Negative window bits give raw deflate without a zlib wrapper, because the gzip header and
    // trailer are written separately.
    if (deflateInit2(&zs_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("cannot initialise the deflate stream");
  }
  ~RawDeflate() { deflateEnd(&zs_); }
  RawDeflate(const RawDeflate&) = delete;
  RawDeflate& operator=(const RawDeflate&) = delete;

  // Deflates `in` into `out` (resized to fit), with an optional preset
  // dictionary; ends with a sync flush, or with the final block if `last`.
  void run(const unsigned char* in, std::size_t size, const std::vector<unsigned char>& dict, bool last,
           std::vector<unsigned char>& out) {
    deflateReset(&zs_);
    if (!dict.empty()) deflateSetDictionary(&zs_, dict.data(), static_cast<uInt>(dict.size()));
    // The 64 bytes beyond deflateBound leave room for the flush marker; if the buffer still fills,
    // the loop doubles it.
    out.resize(deflateBound(&zs_, size) + 64);
    zs_.next_in = const_cast<unsigned char*>(in);
    zs_.avail_in = static_cast<uInt>(size);
    zs_.next_out = out.data();
    zs_.avail_out = static_cast<uInt>(out.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      if (zs_.avail_out == 0) {
        std::size_t used = out.size();
        out.resize(used * 2);
        zs_.next_out = out.data() + used;
        zs_.avail_out = static_cast<uInt>(out.size() - used);
      }
      int ret = deflate(&zs_, flush);
      if (ret == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      // A sync flush is complete once all input is taken and deflate left output space unused;
      // Z_FINISH is complete only at Z_STREAM_END.
      if (last ? ret == Z_STREAM_END : (zs_.avail_out != 0 && zs_.avail_in == 0)) break;
    }
    out.resize(out.size() - zs_.avail_out);
  }

 private:
  z_stream zs_;
};

// The deflate states of one compressing thread. Blocks that do not compress
// at all (random bytes, packed arrays) are stored as they are: level 9 would
// spend its full effort on them only to store them as well.
class Deflater {
 public:
  explicit Deflater(int level) : best_(level), fast_(1), store_(0) {}

  void compress(Block& b) {
    // Stored output still ends with a sync flush or the final block, so it joins the stream like
    // any other block.
    if (b.in.size() >= 64 * 1024 && !compresses(b)) {
      store_.run(b.in.data(), b.in.size(), {}, b.last, b.out);
    } else {
      best_.run(b.in.data(), b.in.size(), b.dict, b.last, b.out);
    }
    b.crc = crc32(0L, b.in.data(), static_cast<uInt>(b.in.size()));
  }

 private:
  // A cheap look that decides whether a block can shrink at all: bytes
  // spread evenly over all 256 values leave Huffman coding nothing to gain,
  // and level 1 on a few slices finds no repeats (deflate only reaches back
  // 32 KiB, so local slices tell).
  bool compresses(const Block& b) {
    const std::size_t n = b.in.size();
    std::uint32_t counts[256] = {};
    for (unsigned char c : b.in) ++counts[c];
    double entropy = 0;
    for (std::uint32_t k : counts) {
      if (k == 0) continue;
      double p = static_cast<double>(k) / static_cast<double>(n);
      entropy -= p * std::log2(p);
    }
    // Entropy is in bits per byte; it reaches 8 only when all 256 values are equally common.
    if (entropy < 7.99) return true;
    // Slices longer than deflate's reach catch any repeat within them.
    const std::size_t slice = std::min<std::size_t>(n, 48 * 1024);
    for (std::size_t i = 0; i < 3; ++i) {
      // The slices start at the beginning, middle and end: for a 128 KiB block at 0, 40 KiB and 80
      // KiB. If level 1 shrinks any of them, the block counts as compressible.
      const std::size_t at = i * (n - slice) / 2;
      fast_.run(b.in.data() + at, slice, {}, false, probe_);
      if (probe_.size() < slice) return true;
    }
    return false;
  }

  RawDeflate best_, fast_, store_;
  std::vector<unsigned char> probe_;
};

void put_le32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

struct ParallelWriter::Impl {
  int fd;
  std::string path;
  WriterOptions opt;
  std::size_t max_in_flight;

  std::mutex mu;
  std::condition_variable work_ready;
  std::condition_variable block_done;
  std::deque<Block*> queue;
  bool stopping = false;
  std::vector<std::thread> workers;

  std::vector<std::unique_ptr<Block>> blocks;  // owns every block
  std::vector<Block*> spare;
  std::deque<Block*> in_flight;  // in stream order
  Block* filling = nullptr;

  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t total_in = 0;
  bool finished = false;

  Impl(int fd_, std::string path_, WriterOptions o) : fd(fd_), path(std::move(path_)), opt(o) {
    if (opt.threads == 0) opt.threads = usable_cores();
    if (opt.block_size < kWindow) opt.block_size = kWindow;
    // At most twice as many blocks as threads wait to be compressed or written, which bounds
    // memory and makes submit block when writing falls behind.
    max_in_flight = 2 * static_cast<std::size_t>(opt.threads);
    filling = take_block();
    // Gzip header: magic, method 8, no flags, modification time of now, extra flags 2, OS 3
    // (Unix).
    unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
    put_le32(header + 4, static_cast<std::uint32_t>(std::time(nullptr)));
    write_all(fd, header, sizeof header, path);
  }

  // Workers leave only once the queue is empty, so queued blocks are still compressed, but nothing
  // is written; a stream dropped without finish has no trailer.
  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    work_ready.notify_all();
    for (auto& t : workers) t.join();
  }

  Block* take_block() {
    if (!spare.empty()) {
      Block* b = spare.back();
      spare.pop_back();
      return b;
    }
    blocks.push_back(std::make_unique<Block>());
    blocks.back()->in.reserve(opt.block_size);
    return blocks.back().get();
  }

  void worker_loop() {
    Deflater deflater(opt.level);
    for (;;) {
      Block* b;
      {
        std::unique_lock<std::mutex> lock(mu);
        work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        b = queue.front();
        queue.pop_front();
      }
      try {
        deflater.compress(*b);
      } catch (...) {
        b->error = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        // done is set under the mutex so the wait in retire_oldest cannot miss it.
        b->done = true;
      }
      block_done.notify_all();
    }
  }

  void submit(bool last) {
    Block* b = filling;
    b->last = last;
    b->done = false;
    b->error = nullptr;
    Block* next = nullptr;
    if (!last) {
      next = take_block();
      // The next block's dictionary is copied from this block's last 32 KiB, or all of its input
      // if shorter, before this block can be reused.
      std::size_t keep = std::min(kWindow, b->in.size());
      next->dict.assign(b->in.end() - static_cast<std::ptrdiff_t>(keep), b->in.end());
      next->in.clear();
    }
    in_flight.push_back(b);
    if (last && workers.empty()) {
      // Everything fitted in one block: no thread is worth starting.
      Deflater(opt.level).compress(*b);
      b->done = true;
    } else {
      if (workers.empty()) {
        for (unsigned i = 0; i < opt.threads; ++i) workers.emplace_back([this] { worker_loop(); });
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        queue.push_back(b);
      }
      work_ready.notify_one();
    }
    filling = next;
    while (in_flight.size() > max_in_flight) retire_oldest();
  }

  // The block goes back to spare before any rethrow; the per-block CRCs are merged in stream
  // order, and bytes_in counts only input already written.
  void retire_oldest() {
    Block* b = in_flight.front();
    {
      std::unique_lock<std::mutex> lock(mu);
      block_done.wait(lock, [&] { return b->done; });
    }
    in_flight.pop_front();
    spare.push_back(b);
    if (b->error) std::rethrow_exception(b->error);
    write_all(fd, b->out.data(), b->out.size(), path);
    crc = crc32_combine(crc, b->crc, static_cast<z_off_t>(b->in.size()));
    total_in += b->in.size();
  }

  void write(const unsigned char* data, std::size_t size) {
    if (finished) throw std::logic_error("gzip stream already finished");
    while (size > 0) {
      std::size_t room = opt.block_size - filling->in.size();
      std::size_t take = std::min(room, size);
      filling->in.insert(filling->in.end(), data, data + take);
      data += take;
      size -= take;
      // A block is submitted as soon as it is full, so input of an exact number of blocks ends
      // with an empty last block that carries only the final deflate block.
      if (filling->in.size() == opt.block_size) submit(false);
    }
  }

  void finish() {
    if (finished) return;
    finished = true;  // even when the trailer cannot be written: never twice
    submit(true);
    while (!in_flight.empty()) retire_oldest();
    unsigned char trailer[8];
    put_le32(trailer, static_cast<std::uint32_t>(crc));
    // ISIZE is the input length modulo 2^32, since the cast truncates.
    put_le32(trailer + 4, static_cast<std::uint32_t>(total_in));
    write_all(fd, trailer, sizeof trailer, path);
  }
};

ParallelWriter::ParallelWriter(int fd, std::string path, WriterOptions options)
    : impl_(std::make_unique<Impl>(fd, std::move(path), options)) {}
ParallelWriter::~ParallelWriter() = default;

void ParallelWriter::write(const void* data, std::size_t size) {
  impl_->write(static_cast<const unsigned char*>(data), size);
}
void ParallelWriter::finish() { impl_->finish(); }
bool ParallelWriter::finished() const { return impl_->finished; }
std::uint64_t ParallelWriter::bytes_in() const { return impl_->total_in; }

}  // namespace qel::gz
