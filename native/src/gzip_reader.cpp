#include "qelnative/gzip_reader.hpp"

#include <zlib.h>

#include <climits>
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

std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr const char* kEnded = "Compressed file ended before the end-of-stream marker was reached";

}  // namespace

struct InflateSource::Impl {
  const unsigned char* data;
  std::size_t size;
  std::size_t pos = 0;  // next unread input byte
  std::vector<unsigned char> buf;
  std::size_t off = 0, len = 0;
  z_stream zs;
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint32_t isize = 0;
  bool member_done = false;
  bool done = false;

  Impl(const unsigned char* d, std::size_t n, std::size_t piece) : data(d), size(n), buf(piece) {
    if (size == 0) throw NotGzip("empty file");
    pos = header_end(data, size, 0);
    if (pos == 0) throw NotGzip("not a gzip file");
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw std::runtime_error("cannot initialise inflate");
  }
  ~Impl() { inflateEnd(&zs); }

  void next_member() {
    while (pos < size && data[pos] == 0) ++pos;  // zero padding between members
    std::size_t start = pos < size ? header_end(data, size, pos) : 0;
    if (start == 0) {
      done = true;  // trailing bytes that start no member are ignored
      return;
    }
    pos = start;
    inflateReset(&zs);
    crc = crc32(0L, Z_NULL, 0);
    isize = 0;
    member_done = false;
  }

  // One inflate step into the piece buffer; `len` is 0 when it made none.
  void step() {
    off = len = 0;
    if (member_done) {
      next_member();
      if (done) return;
    }
    zs.next_in = const_cast<unsigned char*>(data + pos);
    zs.avail_in = static_cast<uInt>(std::min<std::size_t>(size - pos, UINT_MAX));
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    const uInt in_before = zs.avail_in;
    int ret = inflate(&zs, Z_NO_FLUSH);
    pos += in_before - zs.avail_in;
    len = buf.size() - zs.avail_out;
    crc = crc32(crc, buf.data(), static_cast<uInt>(len));
    isize += static_cast<std::uint32_t>(len);
    if (ret == Z_STREAM_END) {
      if (size - pos < 8) throw CorruptStream(kEnded);
      if (le32(data + pos) != crc) throw CorruptStream("CRC check failed");
      if (le32(data + pos + 4) != isize) throw CorruptStream("Incorrect length of data produced");
      pos += 8;
      member_done = true;
    } else if (ret == Z_BUF_ERROR || (ret == Z_OK && len == 0 && zs.avail_in == 0)) {
      throw CorruptStream(kEnded);
    } else if (ret != Z_OK) {
      throw CorruptStream(std::string("Error ") + std::to_string(ret) +
                          " while decompressing data: " + (zs.msg ? zs.msg : "invalid data"));
    }
  }

  std::span<const unsigned char> peek() {
    while (off == len && !done) step();
    return {buf.data() + off, len - off};
  }
};

InflateSource::InflateSource(const unsigned char* data, std::size_t size, std::size_t piece_size)
    : impl_(std::make_unique<Impl>(data, size, piece_size)) {}
InflateSource::~InflateSource() = default;

std::span<const unsigned char> InflateSource::peek() { return impl_->peek(); }
void InflateSource::consume(std::size_t n) { impl_->off += n; }

void InflateSource::finish() {
  while (!impl_->member_done && !impl_->done) impl_->step();
  impl_->off = impl_->len;
}

}  // namespace qel::gz
