#include <algorithm>
#include <cstring>

#include "qelnative/tar.hpp"

namespace qel::tar {

namespace {

// Pax and GNU long-name records are small; a larger one is a broken or
// hostile archive, not something to hold in memory.
constexpr std::uint64_t kMaxMetaSize = 1 << 20;

std::string field_text(const unsigned char* p, std::size_t width) {
  const auto* end = static_cast<const unsigned char*>(std::memchr(p, 0, width));
  return std::string(reinterpret_cast<const char*>(p), end ? static_cast<std::size_t>(end - p) : width);
}

// Octal with leading blanks and a NUL/blank end, or GNU base-256 (first byte
// 0x80 positive, 0xff negative).
bool parse_number(const unsigned char* p, std::size_t width, std::int64_t& out) {
  if (p[0] & 0x80) {
    bool negative = p[0] == 0xff;
    std::uint64_t v = negative ? ~std::uint64_t{0} : 0;
    v = (v << 6) | (p[0] & 0x3f);
    for (std::size_t i = 1; i < width; ++i) v = (v << 8) | p[i];
    out = static_cast<std::int64_t>(v);
    return true;
  }
  std::size_t i = 0;
  while (i < width && (p[i] == ' ' || p[i] == 0)) ++i;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (; i < width && p[i] >= '0' && p[i] <= '7'; ++i, ++digits) v = v * 8 + (p[i] - '0');
  for (; i < width; ++i)
    if (p[i] != ' ' && p[i] != 0) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

bool checksum_ok(const unsigned char* h) {
  std::int64_t stored;
  if (!parse_number(h + 148, 8, stored)) return false;
  std::int64_t usum = 0, ssum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    unsigned char c = (i >= 148 && i < 156) ? ' ' : h[i];
    usum += c;
    ssum += static_cast<signed char>(c);
  }
  return stored == usum || stored == ssum;
}

bool parse_decimal(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  return true;
}

void parse_pax(const std::string& data, std::map<std::string, std::string>& into) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data[pos] == '\0') break;  // some writers pad with NULs
    std::size_t space = data.find(' ', pos);
    std::uint64_t len;
    if (space == std::string::npos || !parse_decimal(std::string_view(data).substr(pos, space - pos), len) ||
        len < 5 || pos + len > data.size() || data[pos + len - 1] != '\n')
      throw FormatError("invalid pax extended header");
    std::string_view record(data.data() + space + 1, pos + len - 1 - (space + 1));
    std::size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) throw FormatError("invalid pax extended header");
    into[std::string(record.substr(0, eq))] = std::string(record.substr(eq + 1));
    pos += len;
  }
}

}  // namespace

bool parse_pax_time(std::string_view text, std::int64_t& sec, std::uint32_t& nsec) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  std::size_t dot = text.find('.');
  std::uint64_t whole;
  if (!parse_decimal(text.substr(0, dot), whole)) return false;
  std::uint32_t frac = 0;
  if (dot != std::string_view::npos) {
    std::string_view digits = text.substr(dot + 1);
    std::uint32_t scale = 100000000;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      frac += static_cast<std::uint32_t>(c - '0') * scale;
      scale /= 10;
    }
  }
  if (!negative) {
    sec = static_cast<std::int64_t>(whole);
    nsec = frac;
  } else if (frac == 0) {
    sec = -static_cast<std::int64_t>(whole);
    nsec = 0;
  } else {
    sec = -static_cast<std::int64_t>(whole) - 1;
    nsec = 1000000000u - frac;
  }
  return true;
}

bool Reader::read_block(unsigned char* block) {
  std::size_t got = 0;
  while (got < kBlock) {
    auto piece = src_.peek();
    if (piece.empty()) {
      if (got == 0) return false;
      throw FormatError("unexpected end of data inside a tar header");
    }
    std::size_t take = std::min(piece.size(), kBlock - got);
    std::memcpy(block + got, piece.data(), take);
    src_.consume(take);
    got += take;
  }
  ++blocks_;
  return true;
}

void Reader::skip_bytes(std::uint64_t n) {
  while (n > 0) {
    auto piece = src_.peek();
    if (piece.empty()) throw FormatError("unexpected end of data");
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), n));
    src_.consume(take);
    n -= take;
  }
}

std::string Reader::read_small(std::uint64_t size, const char* what) {
  if (size > kMaxMetaSize) throw FormatError(std::string(what) + " is too large");
  std::string out;
  out.reserve(size);
  data_left_ = size;
  pad_left_ = (kBlock - size % kBlock) % kBlock;
  read_data([&](const unsigned char* p, std::size_t n) { out.append(reinterpret_cast<const char*>(p), n); });
  return out;
}

void Reader::skip_data() {
  skip_bytes(data_left_ + pad_left_);
  data_left_ = pad_left_ = 0;
}

void Reader::read_data(const std::function<void(const unsigned char*, std::size_t)>& fn) {
  while (data_left_ > 0) {
    auto piece = src_.peek();
    if (piece.empty()) throw FormatError("unexpected end of data");
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), data_left_));
    // Consume first (the piece stays valid until the next peek): if fn
    // fails, the reader is still at a consistent place.
    src_.consume(take);
    data_left_ -= take;
    fn(piece.data(), take);
  }
  skip_bytes(pad_left_);
  pad_left_ = 0;
}

bool Reader::next(Entry& e) {
  if (ended_) return false;
  skip_data();
  std::map<std::string, std::string> local;
  std::string long_name, long_link;
  bool have_long_name = false, have_long_link = false;
  unsigned char h[kBlock];
  for (;;) {
    const bool at_start = blocks_ == 0;
    if (!read_block(h)) {
      if (at_start) throw FormatError("empty file");
      if (!local.empty() || have_long_name || have_long_link)
        throw FormatError("unexpected end of data after an extended header");
      ended_ = true;
      return false;
    }
    if (std::all_of(h, h + kBlock, [](unsigned char c) { return c == 0; })) {
      if (at_start) throw FormatError("empty file");
      if (!local.empty() || have_long_name || have_long_link)
        throw FormatError("end of archive after an extended header");
      ended_ = true;
      return false;
    }
    if (!checksum_ok(h)) throw FormatError(at_start ? "not a tar archive" : "bad checksum in a tar header");

    std::int64_t size, mode, uid, gid, mtime;
    if (!parse_number(h + 124, 12, size) || !parse_number(h + 100, 8, mode) ||
        !parse_number(h + 108, 8, uid) || !parse_number(h + 116, 8, gid) ||
        !parse_number(h + 136, 12, mtime) || size < 0)
      throw FormatError("invalid number in a tar header");
    const char type = static_cast<char>(h[156]);

    if (type == 'x' || type == 'g') {
      std::string data = read_small(static_cast<std::uint64_t>(size), "pax extended header");
      parse_pax(data, type == 'x' ? local : global_);
      continue;
    }
    if (type == 'L' || type == 'K') {
      std::string data = read_small(static_cast<std::uint64_t>(size), "long name record");
      while (!data.empty() && data.back() == '\0') data.pop_back();
      (type == 'L' ? long_name : long_link) = data;
      (type == 'L' ? have_long_name : have_long_link) = true;
      continue;
    }
    if (type == 'V') {  // volume label: no member
      data_left_ = static_cast<std::uint64_t>(size);
      pad_left_ = (kBlock - data_left_ % kBlock) % kBlock;
      skip_data();
      continue;
    }

    std::string name = field_text(h, 100);
    const bool posix = std::memcmp(h + 257, "ustar\0", 6) == 0;
    if (posix && h[345] != 0) name = field_text(h + 345, 155) + "/" + name;
    e = Entry{};
    e.name = have_long_name ? long_name : name;
    e.linkname = have_long_link ? long_link : field_text(h + 157, 100);
    e.typeflag = type;
    e.mode = static_cast<std::uint32_t>(mode) & 07777;
    e.uid = static_cast<std::uint64_t>(uid);
    e.gid = static_cast<std::uint64_t>(gid);
    e.size = static_cast<std::uint64_t>(size);
    e.mtime_sec = mtime;
    e.mtime_nsec = 0;

    auto apply = [&](const std::map<std::string, std::string>& records) {
      for (const auto& [key, value] : records) {
        if (key == "path") {
          e.name = value;
        } else if (key == "linkpath") {
          e.linkname = value;
        } else if (key == "size") {
          if (!parse_decimal(value, e.size)) throw FormatError("invalid pax size");
        } else if (key == "mtime") {
          if (!parse_pax_time(value, e.mtime_sec, e.mtime_nsec)) throw FormatError("invalid pax mtime");
        } else if (key == "uid") {
          parse_decimal(value, e.uid);
        } else if (key == "gid") {
          parse_decimal(value, e.gid);
        } else if (key.rfind("GNU.sparse.", 0) == 0) {
          throw std::runtime_error("archive member " + e.name + ": sparse files are not supported");
        }
      }
    };
    apply(global_);
    apply(local);

    switch (type) {
      case '0': case '\0': case '7':
        e.kind = Kind::File;
        break;
      case '1': e.kind = Kind::HardLink; break;
      case '2': e.kind = Kind::Symlink; break;
      case '5': case 'D': e.kind = Kind::Directory; break;
      case '3': case '4': case '6': e.kind = Kind::Special; break;
      case 'S': case 'M': case 'N':
        throw std::runtime_error("archive member " + e.name + ": unsupported tar entry type '" +
                                 std::string(1, type) + "'");
      default:
        e.kind = Kind::File;  // unknown types read as regular files
    }
    if (type == '\0' && !e.name.empty() && e.name.back() == '/')
      e.kind = Kind::Directory;  // old archives mark directories by the slash
    if (e.kind == Kind::Directory)
      while (e.name.size() > 1 && e.name.back() == '/') e.name.pop_back();

    // A GNU dumpdir ('D') carries its listing as data, which is skipped.
    data_left_ = e.kind == Kind::File || type == 'D' ? e.size : 0;
    pad_left_ = (kBlock - data_left_ % kBlock) % kBlock;
    ++members_;
    return true;
  }
}

}  // namespace qel::tar
