#include "qelnative/gzip_reader.hpp"

#include <isa-l/igzip_lib.h>

#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

namespace qel::gz {

namespace {

// Offset of the deflate data after the gzip header at `pos`, or 0 when
// there is no complete, valid header there.
std::size_t header_end(const unsigned char* d, std::size_t size, std::size_t pos) {
  if (size - pos < 10 || d[pos] != 0x1f || d[pos + 1] != 0x8b || d[pos + 2] != 8) return 0;
  const unsigned flags = d[pos + 3];
  if (flags & 0xe0) return 0;
  std::size_t p = pos + 10;
  if (flags & 4) {  // FEXTRA
    if (size - p < 2) return 0;
    std::size_t xlen = d[p] | (d[p + 1] << 8);
    p += 2;
    if (size - p < xlen) return 0;
    p += xlen;
  }
  for (unsigned bit : {8u, 16u}) {  // FNAME, FCOMMENT: NUL-terminated
    if (flags & bit) {
      const void* nul = std::memchr(d + p, 0, size - p);
      if (!nul) return 0;
      p = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - d) + 1;
    }
  }
  if (flags & 2) {  // FHCRC
    if (size - p < 2) return 0;
    p += 2;
  }
  return p;
}

constexpr const char* kEnded = "Compressed file ended before the end-of-stream marker was reached";

// ISA-L's inflate: the same output as zlib's at about twice the speed. It
// checks each member's trailer (CRC-32 and length) itself.
class Inflater {
 public:
  Inflater(const unsigned char* d, std::size_t n, std::function<void(std::size_t)> input_used)
      : data_(d), size_(n), input_used_(std::move(input_used)) {
    if (size_ == 0) throw NotGzip("empty file");
    pos_ = header_end(data_, size_, 0);
    if (pos_ == 0) throw NotGzip("not a gzip file");
    start_member();
  }

  bool done() const { return done_; }

  // Inflates into `out`; `member_end` tells that the current member ended
  // with the bytes returned. 0 bytes and done() at the end of the stream.
  std::size_t inflate_into(unsigned char* out, std::size_t cap, bool& member_end) {
    member_end = false;
    if (member_done_) {
      next_member();
      if (done_) return 0;
    }
    const std::size_t avail = std::min<std::size_t>(size_ - pos_, UINT32_MAX);
    state_.next_in = const_cast<unsigned char*>(data_ + pos_);
    state_.avail_in = static_cast<std::uint32_t>(avail);
    state_.next_out = out;
    state_.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(cap, UINT32_MAX));
    const std::uint32_t out_before = state_.avail_out;
    int ret = isal_inflate(&state_);
    pos_ += avail - state_.avail_in;
    if (input_used_) input_used_(pos_);
    const std::size_t len = out_before - state_.avail_out;
    if (ret == ISAL_INCORRECT_CHECKSUM) throw CorruptStream("CRC check failed");
    if (ret < 0) {
      throw CorruptStream("Error " + std::to_string(ret) + " while decompressing data: " +
                          (ret == ISAL_INVALID_LOOKBACK ? "invalid distance too far back" : "invalid deflate data"));
    }
    if (state_.block_state == ISAL_BLOCK_FINISH) {
      member_done_ = member_end = true;
    } else if (len == 0 && pos_ == size_) {
      throw CorruptStream(kEnded);
    }
    return len;
  }

 private:
  void start_member() {
    isal_inflate_init(&state_);
    state_.crc_flag = ISAL_GZIP_NO_HDR_VER;
    member_done_ = false;
  }

  void next_member() {
    while (pos_ < size_ && data_[pos_] == 0) ++pos_;  // zero padding between members
    std::size_t start = pos_ < size_ ? header_end(data_, size_, pos_) : 0;
    if (start == 0) {
      done_ = true;  // trailing bytes that start no member are ignored
      return;
    }
    pos_ = start;
    start_member();
  }

  const unsigned char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;  // next unread input byte
  std::function<void(std::size_t)> input_used_;
  inflate_state state_;
  bool member_done_ = false;
  bool done_ = false;
};

struct Piece {
  std::vector<unsigned char> buf;
  std::size_t len = 0;
  bool member_end = false;  // the member ends with this piece
  bool last = false;        // nothing follows (end of stream or error)
  std::exception_ptr error;
};

// Fills a piece with as much as fits, up to the end of the member.
void fill(Inflater& inf, Piece& p) {
  p.len = 0;
  p.member_end = false;
  while (p.len < p.buf.size() && !p.member_end) {
    p.len += inf.inflate_into(p.buf.data() + p.len, p.buf.size() - p.len, p.member_end);
    if (inf.done()) break;
  }
  p.last = inf.done();
}

}  // namespace

struct InflateSource::Impl {
  Inflater inflater;
  bool background;
  std::size_t off = 0;
  Piece* current = nullptr;

  // Inline: one piece, refilled on demand.
  Piece own;

  // Background: the inflater runs ahead on its own thread into a small ring.
  std::vector<Piece> ring;
  std::deque<Piece*> free_pieces, ready;
  std::mutex mu;
  std::condition_variable changed;
  bool stopping = false;
  std::thread producer;

  Impl(const unsigned char* d, std::size_t n, std::size_t piece_size, bool bg,
       std::function<void(std::size_t)> input_used)
      : inflater(d, n, std::move(input_used)), background(bg) {
    if (!background) {
      own.buf.resize(piece_size);
      return;
    }
    ring.resize(4);
    for (auto& p : ring) {
      p.buf.resize(piece_size);
      free_pieces.push_back(&p);
    }
    producer = std::thread([this] { produce(); });
  }

  ~Impl() {
    if (producer.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mu);
        stopping = true;
      }
      changed.notify_all();
      producer.join();
    }
  }

  void produce() {
    for (;;) {
      Piece* p;
      {
        std::unique_lock<std::mutex> lock(mu);
        changed.wait(lock, [&] { return stopping || !free_pieces.empty(); });
        if (stopping) return;
        p = free_pieces.front();
        free_pieces.pop_front();
      }
      try {
        fill(inflater, *p);
      } catch (...) {
        p->len = 0;
        p->error = std::current_exception();
        p->last = true;
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        ready.push_back(p);
      }
      changed.notify_all();
      if (p->last) return;
    }
  }

  // The next piece after `current` (which is given back); null at the end.
  Piece* advance() {
    if (!background) {
      if (current && current->last) return nullptr;
      fill(inflater, own);
      return &own;
    }
    std::unique_lock<std::mutex> lock(mu);
    if (current) {
      if (current->last) return current;  // stays: the end, or its error
      free_pieces.push_back(current);
      changed.notify_all();
    }
    changed.wait(lock, [&] { return !ready.empty(); });
    Piece* p = ready.front();
    ready.pop_front();
    return p;
  }

  std::span<const unsigned char> peek() {
    while (!current || off == current->len) {
      if (current && current->last && !current->error) return {};
      Piece* next = advance();
      off = 0;
      if (!next) return {};
      current = next;
      if (current->error) std::rethrow_exception(current->error);
    }
    return {current->buf.data() + off, current->len - off};
  }

  void finish() {
    // Reads through the rest of the current member, which checks its trailer.
    while (!current || !(current->member_end || current->last)) {
      off = current ? current->len : 0;
      current = advance();
      if (!current) return;
      if (current->error) std::rethrow_exception(current->error);
    }
    off = current->len;
  }
};

InflateSource::InflateSource(const unsigned char* data, std::size_t size, std::size_t piece_size,
                             bool background, std::function<void(std::size_t)> input_used)
    : impl_(std::make_unique<Impl>(data, size, piece_size, background, std::move(input_used))) {}
InflateSource::~InflateSource() = default;

std::span<const unsigned char> InflateSource::peek() { return impl_->peek(); }
void InflateSource::consume(std::size_t n) { impl_->off += n; }
void InflateSource::finish() { impl_->finish(); }

}  // namespace qel::gz
