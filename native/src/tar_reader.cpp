/*
 * Reads a tar archive member by member from a source that is peeked and consumed in pieces. next
 * skips whatever data of the previous member was left, then reads header blocks. It folds pax
 * records and GNU long-name records into the member that follows and fills an Entry; read_data
 * then streams that member's bytes and padding. Old GNU sparse headers and the pax 0.0, 0.1 and
 * 1.0 sparse forms become runs, which are checked against the stored data. Global pax records
 * persist across members, while local records and long names apply only to the next member.
 */
#include <algorithm>
#include <cstring>

#include "qelnative/tar.hpp"

namespace qel::tar {

namespace {

// Pax and GNU long-name records are small; a larger one is a broken or
// hostile archive, not something to hold in memory.
constexpr std::uint64_t kMaxMetaSize = 1 << 20;

// A tar field ends at its first NUL, or fills its whole width with no NUL; both cases are handled.
std::string field_text(const unsigned char* p, std::size_t width) {
  const auto* end = static_cast<const unsigned char*>(std::memchr(p, 0, width));
  return std::string(reinterpret_cast<const char*>(p), end ? static_cast<std::size_t>(end - p) : width);
}

// Octal with leading blanks and a NUL/blank end, or GNU base-256 (first byte
// 0x80 positive, 0xff negative).
bool parse_number(const unsigned char* p, std::size_t width, std::int64_t& out) {
  // Base-256 form: the low 6 bits of the first byte and every later byte are shifted in. For a
  // negative number v starts as all ones, so the result comes out sign-extended.
  if (p[0] & 0x80) {
    bool negative = p[0] == 0xff;
    std::uint64_t v = negative ? ~std::uint64_t{0} : 0;
    v = (v << 6) | (p[0] & 0x3f);
    for (std::size_t i = 1; i < width; ++i) v = (v << 8) | p[i];
    out = static_cast<std::int64_t>(v);
    return true;
  }
  // Octal form: leading blanks and NULs, then digits, then only blanks and NULs. "0000644\0" gives
  // 420, and a field of only blanks or NULs gives 0. Any other byte fails.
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

// The stored checksum is the byte sum of the header with its own eight-byte field counted as
// blanks. Sums over signed and over unsigned bytes are both accepted.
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

// Accepts at most 19 digits, so the value always fits in 64 bits. A sign, blanks or an empty
// string are refused.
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

using PaxRecords = std::vector<std::pair<std::string, std::string>>;

// The records in their order (sparse maps of pax 0.0 repeat their keys), and
// the last value of each key in `into`.
void parse_pax(const std::string& data, std::map<std::string, std::string>& into, PaxRecords* ordered = nullptr) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data[pos] == '\0') break;  // some writers pad with NULs
    // Each record is "LEN key=value\n", where LEN counts the whole record including its own digits
    // and the newline. "12 path=abc\n" is 2+1+8+1 = 12 bytes. Keys may not be empty; values may
    // contain '='.
    std::size_t space = data.find(' ', pos);
    std::uint64_t len;
    if (space == std::string::npos || !parse_decimal(std::string_view(data).substr(pos, space - pos), len) ||
        len < 5 || pos + len > data.size() || data[pos + len - 1] != '\n')
      throw FormatError("invalid pax extended header");
    std::string_view record(data.data() + space + 1, pos + len - 1 - (space + 1));
    std::size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) throw FormatError("invalid pax extended header");
    into[std::string(record.substr(0, eq))] = std::string(record.substr(eq + 1));
    if (ordered) ordered->emplace_back(record.substr(0, eq), record.substr(eq + 1));
    pos += len;
  }
}

[[noreturn]] void bad_sparse(const std::string& name, const char* why) {
  throw FormatError("invalid sparse map of archive member '" + name + "': " + why);
}

// Runs in ascending order without overlap, inside the file, holding exactly
// the member's stored bytes.
void vet_sparse(const Entry& e, std::uint64_t stored) {
  // `end` is where the previous run stopped. offset + length is checked against real_size without
  // adding the two, so large numbers cannot wrap. For example, real_size 100 with runs (0,10) and
  // (90,10) needs 20 stored bytes.
  std::uint64_t end = 0, total = 0;
  for (const auto& run : e.sparse) {
    if (run.offset < end) bad_sparse(e.name, "its runs overlap or are out of order");
    if (run.length > e.real_size || run.offset > e.real_size - run.length)
      bad_sparse(e.name, "a run lies past the end of the file");
    end = run.offset + run.length;
    total += run.length;
  }
  if (total != stored) bad_sparse(e.name, "its runs do not match the stored data");
}

// Old GNU sparse entries: `count` slots of offset and length, 12 octal bytes
// each; an empty slot ends the list.
bool read_gnu_slots(const unsigned char* p, int count, std::vector<SparseRun>& out, const std::string& name) {
  // Each slot is 24 bytes, offset then length. Returns false at the first empty slot and true when
  // all `count` slots were filled.
  for (int i = 0; i < count; ++i, p += 24) {
    if (p[0] == 0) return false;
    std::int64_t offset, length;
    if (!parse_number(p, 12, offset) || !parse_number(p + 12, 12, length) || offset < 0 || length < 0)
      bad_sparse(name, "a number is not readable");
    out.push_back({static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)});
  }
  return true;
}

}  // namespace

// Splits at the dot. The fraction fills nanoseconds from the left, and digits past the ninth are
// checked but add nothing. A negative time is stored as floor seconds plus a positive fraction.
// "-1.5" gives sec -2 and nsec 500000000; "1.2" gives 1 and 200000000.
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

// Fills one whole block from as many source pieces as needed. Returns false only when the data
// ends exactly at a block boundary; an end inside a block throws. blocks_ counts the blocks read
// this way.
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

// Unlike read_block, any end of data here throws, since the archive declared these bytes.
void Reader::skip_bytes(std::uint64_t n) {
  while (n > 0) {
    auto piece = src_.peek();
    if (piece.empty()) throw FormatError("unexpected end of data");
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), n));
    src_.consume(take);
    n -= take;
  }
}

// Reads a metadata record into memory, up to kMaxMetaSize, by setting the data and padding
// counters and reusing read_data. Padding rounds up to whole blocks: with 512-byte blocks, size
// 600 leaves 424 bytes of padding and size 512 leaves none.
std::string Reader::read_small(std::uint64_t size, const char* what) {
  if (size > kMaxMetaSize) throw FormatError(std::string(what) + " is too large");
  std::string out;
  out.reserve(size);
  data_left_ = size;
  pad_left_ = (kBlock - size % kBlock) % kBlock;
  read_data([&](const unsigned char* p, std::size_t n) { out.append(reinterpret_cast<const char*>(p), n); });
  return out;
}

// Drops whatever the caller left unread of the current member, so next can be called without
// reading every member's data.
void Reader::skip_data() {
  skip_bytes(data_left_ + pad_left_);
  data_left_ = pad_left_ = 0;
}

// Pax 1.0 sparse maps sit at the start of the member's data, in whole blocks. Each block read is
// taken off data_left_, so afterwards e.size is only the file data after the map. pad_left_ stays
// right because removing whole blocks leaves the remainder unchanged. With 512-byte blocks, a map
// "2\n0\n10\n90\n10\n" in one block of a 1536-byte member leaves 1024 bytes.
void Reader::read_sparse_map(Entry& e) {
  // Decimal numbers, each ended by a newline: the count of runs, then offset
  // and length of each; padded with NULs to a whole block.
  std::vector<std::uint64_t> numbers;
  std::uint64_t count = 0;
  std::string digits;
  std::uint64_t consumed = 0;
  unsigned char block[kBlock];
  while (numbers.empty() || numbers.size() < 1 + 2 * count) {
    if (data_left_ < kBlock) bad_sparse(e.name, "the map runs past the member's data");
    if (consumed >= kMaxMetaSize) bad_sparse(e.name, "the map is too large");
    std::size_t got = 0;
    while (got < kBlock) {
      auto piece = src_.peek();
      if (piece.empty()) throw FormatError("unexpected end of data");
      std::size_t take = std::min(piece.size(), kBlock - got);
      std::memcpy(block + got, piece.data(), take);
      src_.consume(take);
      got += take;
    }
    data_left_ -= kBlock;
    consumed += kBlock;
    // Stops scanning once the count and its 2·count numbers are read, so the NUL padding after the
    // map is never parsed. A NUL before the last number would fail in parse_decimal.
    for (std::size_t i = 0; i < kBlock && (numbers.empty() || numbers.size() < 1 + 2 * count); ++i) {
      const char c = static_cast<char>(block[i]);
      if (c == '\n') {
        std::uint64_t v;
        if (!parse_decimal(digits, v)) bad_sparse(e.name, "a number is not readable");
        numbers.push_back(v);
        digits.clear();
        if (numbers.size() == 1) {
          count = v;
          if (count > kMaxMetaSize) bad_sparse(e.name, "the map is too large");
        }
      } else {
        digits += c;
        if (digits.size() > 20) bad_sparse(e.name, "a number is not readable");
      }
    }
  }
  for (std::uint64_t i = 0; i < count; ++i) e.sparse.push_back({numbers[1 + 2 * i], numbers[2 + 2 * i]});
  e.size = data_left_;
}

// After the data, skips the padding too, which leaves the source at the next header.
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

// Returns false at the end of the archive, which is either a clean end of the data or an all-zero
// header block; after that it keeps returning false. Pax 'x' and 'g' headers, long names 'L' and
// 'K', and volume labels are consumed inside the loop, so each true return delivers one real
// member.
bool Reader::next(Entry& e) {
  if (ended_) return false;
  skip_data();
  std::map<std::string, std::string> local;
  PaxRecords local_ordered;
  std::string long_name, long_link;
  bool have_long_name = false, have_long_link = false;
  unsigned char h[kBlock];
  for (;;) {
    // Only the archive's very first block reports "empty file" or "not a tar archive" instead of
    // the ordinary errors.
    const bool at_start = blocks_ == 0;
    if (!read_block(h)) {
      if (at_start) throw FormatError("empty file");
      // An extended header or long name that is still pending, with no member to apply it to,
      // means the archive was cut off.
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

    // Local records ('x') are collected for the next member only. Global ones ('g') go into
    // global_ and apply to every later member.
    if (type == 'x' || type == 'g') {
      std::string data = read_small(static_cast<std::uint64_t>(size), "pax extended header");
      if (type == 'x') {
        parse_pax(data, local, &local_ordered);
      } else {
        parse_pax(data, global_);
      }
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
    // A prefix field is joined to the name only when the magic is "ustar" followed by a NUL. The
    // sparse fields read for type 'S' lie within the bytes of that prefix field.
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
        }
      }
    };
    // Header values come first, and long names have already replaced the name and link name.
    // Global pax records then override them, then local ones, so a local record wins. An invalid
    // uid or gid record is ignored and leaves the earlier value, while an invalid size or mtime
    // throws.
    apply(global_);
    apply(local);

    // Types 'M' and 'N' are rejected with a plain runtime_error. '7' and every unknown type are
    // read as regular files.
    switch (type) {
      case '0': case '\0': case '7':
        e.kind = Kind::File;
        break;
      case '1': e.kind = Kind::HardLink; break;
      case '2': e.kind = Kind::Symlink; break;
      case '5': case 'D': e.kind = Kind::Directory; break;
      case '3': case '4': case '6': e.kind = Kind::Special; break;
      case 'S':
        e.kind = Kind::File;
        break;
      case 'M': case 'N':
        throw std::runtime_error("archive member " + e.name + ": unsupported tar entry type '" +
                                 std::string(1, type) + "'");
      default:
        e.kind = Kind::File;  // unknown types read as regular files
    }
    if (type == '\0' && !e.name.empty() && e.name.back() == '/')
      e.kind = Kind::Directory;  // old archives mark directories by the slash
    // Trailing slashes are trimmed from directory names, but a lone "/" is kept.
    if (e.kind == Kind::Directory)
      while (e.name.size() > 1 && e.name.back() == '/') e.name.pop_back();

    // A GNU dumpdir ('D') carries its listing as data, which is skipped.
    data_left_ = e.kind == Kind::File || type == 'D' ? e.size : 0;
    // Links, folders and special files are given no data here, whatever their size field says;
    // their padding is then zero.
    pad_left_ = (kBlock - data_left_ % kBlock) % kBlock;

    // Sparse files: where the stored data goes, and the file's size.
    std::uint64_t number;
    // Sparse keys are looked up only in this member's local records, never in global_.
    auto pax = [&](const char* key) -> const std::string* {
      auto it = local.find(key);
      return it == local.end() ? nullptr : &it->second;
    };
    // Old GNU sparse form: the header holds the real size, four slots and a flag saying that
    // extension blocks follow. Each extension block has 21 more slots and its own flag. The total
    // number of runs is capped at kMaxMetaSize.
    if (type == 'S') {
      e.is_sparse = true;
      std::int64_t real;
      if (!parse_number(h + 483, 12, real) || real < 0) bad_sparse(e.name, "its size is not readable");
      e.real_size = static_cast<std::uint64_t>(real);
      bool more = h[482] != 0;
      read_gnu_slots(h + 386, 4, e.sparse, e.name);
      while (more) {
        unsigned char ext[kBlock];
        if (!read_block(ext)) throw FormatError("unexpected end of data inside a tar header");
        read_gnu_slots(ext, 21, e.sparse, e.name);
        more = ext[504] != 0;
        if (e.sparse.size() > kMaxMetaSize) bad_sparse(e.name, "the map is too large");
      }
    } else if (const std::string* major = pax("GNU.sparse.major")) {
      const std::string* minor = pax("GNU.sparse.minor");
      if (*major != "1" || !minor || *minor != "0")
        throw FormatError("archive member '" + e.name + "': unknown sparse format " + *major);
      e.is_sparse = true;
      const std::string* real = pax("GNU.sparse.realsize");
      if (!real || !parse_decimal(*real, e.real_size)) bad_sparse(e.name, "its size is not readable");
      if (const std::string* name = pax("GNU.sparse.name")) e.name = *name;
      read_sparse_map(e);
    } else if (const std::string* map = pax("GNU.sparse.map")) {
      e.is_sparse = true;
      std::size_t start = 0;
      std::vector<std::uint64_t> numbers;
      while (start <= map->size()) {
        std::size_t comma = map->find(',', start);
        if (comma == std::string::npos) comma = map->size();
        if (!parse_decimal(std::string_view(*map).substr(start, comma - start), number))
          bad_sparse(e.name, "a number is not readable");
        numbers.push_back(number);
        start = comma + 1;
      }
      if (numbers.size() % 2 != 0) bad_sparse(e.name, "its map has an odd count of numbers");
      for (std::size_t i = 0; i < numbers.size(); i += 2) e.sparse.push_back({numbers[i], numbers[i + 1]});
      if (const std::string* name = pax("GNU.sparse.name")) e.name = *name;
    } else if (pax("GNU.sparse.offset") || pax("GNU.sparse.size")) {
      e.is_sparse = true;
      bool have_offset = false;
      for (const auto& [key, value] : local_ordered) {
        if (key == "GNU.sparse.offset") {
          if (!parse_decimal(value, number) || have_offset) bad_sparse(e.name, "its map is not readable");
          e.sparse.push_back({number, 0});
          have_offset = true;
        } else if (key == "GNU.sparse.numbytes") {
          if (!parse_decimal(value, number) || !have_offset) bad_sparse(e.name, "its map is not readable");
          e.sparse.back().length = number;
          have_offset = false;
        }
      }
      if (have_offset) bad_sparse(e.name, "its map is not readable");
      if (const std::string* name = pax("GNU.sparse.name")) e.name = *name;
    }
    // Only regular files may be sparse. The 0.0 and 0.1 forms take the real size from
    // GNU.sparse.size. The runs must then add up to e.size, which for 1.0 already excludes the
    // map.
    if (e.is_sparse) {
      if (e.kind != Kind::File) bad_sparse(e.name, "it is no regular file");
      if (type != 'S' && !pax("GNU.sparse.major")) {
        const std::string* real = pax("GNU.sparse.size");
        if (!real || !parse_decimal(*real, e.real_size)) bad_sparse(e.name, "its size is not readable");
      }
      vet_sparse(e, e.size);
    }
    // members_ counts only the entries returned to the caller.
    ++members_;
    return true;
  }
}

}  // namespace qel::tar
