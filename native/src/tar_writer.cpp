/*
 * Writes a tar stream in ustar layout and puts a pax extended header before every member. It
 * counts the bytes written so the end can be padded to whole records. A caller calls add for each
 * member, then write_data until exactly the member's size has been given, then end_data to pad the
 * data to a block; close ends the archive. Values that a ustar field can't hold go into pax
 * records, and the header field gets a cut-off name or zero instead; these are long or non-ASCII
 * names and links, and large sizes or ids.
 */
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "qelnative/tar.hpp"

namespace qel::tar {

namespace {

// Width of the ustar name and linkname fields; a longer name is cut in the header and kept whole
// in a pax record.
constexpr std::size_t kNameField = 100;

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// True when value needs at most `digits` octal digits, i.e. is below 8^digits (7 digits hold up to
// 2097151); from 22 digits every 64-bit value fits, and the shift is skipped.
bool fits_octal(std::uint64_t value, std::size_t digits) {
  return digits >= 22 || value < (std::uint64_t{1} << (3 * digits));
}

// Octal digits, zero-padded, then NUL: the field's last byte.
void put_octal(char* field, std::size_t width, std::uint64_t value) {
  // Digits are written from the right and zero-padded: width 8 with 0644 gives "0000644" and a
  // NUL; callers check fits_octal first, since only the low digits would be kept.
  std::size_t digits = width - 1;
  for (std::size_t i = digits; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[digits] = '\0';
}

// No terminator is written; the header is zeroed beforehand, so a shorter text ends in NUL and a
// text of exactly width bytes fills the field.
void put_text(char* field, std::size_t width, std::string_view text) {
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

void add_record(std::string& out, std::string_view key, std::string_view value) {
  // "<length> <key>=<value>\n" where <length> counts the whole record.
  std::size_t body = key.size() + value.size() + 3;
  // The length counts its own digits, so it is iterated to a fixed point: key path and value a
  // give body 8 and len 9, "9 path=a\n"; a body of 98 goes 99, 100, 101 and stays at 101.
  std::size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  out += std::to_string(len);
  out += ' ';
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

char typeflag_of(Kind kind) {
  switch (kind) {
    case Kind::File: return '0';
    case Kind::HardLink: return '1';
    case Kind::Symlink: return '2';
    case Kind::Directory: return '5';
    case Kind::Special: break;
  }
  // Reached from add after the member's pax header is already out, so the stream then holds a pax
  // header with no member.
  throw std::invalid_argument("special files are not written");
}

}  // namespace

// Fraction loses its trailing zeros; text is built right to left in a buffer wide enough for a
// sign, 20 digits, a point and 9 digits.
std::string format_pax_time(std::int64_t sec, std::uint32_t nsec) {
  const bool negative = sec < 0;
  // Negating as -(sec + 1) + 1 keeps the lowest int64 from overflowing.
  std::uint64_t whole = negative ? static_cast<std::uint64_t>(-(sec + 1)) + 1 : static_cast<std::uint64_t>(sec);
  std::uint32_t frac = nsec;
  if (negative && nsec > 0) {  // -2 s + 0.5 s is -1.5
    whole -= 1;
    frac = 1000000000u - nsec;
  }
  char text[32];
  std::size_t n = sizeof text;
  // Example sec -2, nsec 500000000: whole 2 becomes 1, frac drops eight zeros to 5, giving "-1.5".
  if (frac != 0) {
    std::size_t digits = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    for (; digits > 0; --digits, frac /= 10) text[--n] = static_cast<char>('0' + frac % 10);
    text[--n] = '.';
  }
  do {
    text[--n] = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  if (negative) text[--n] = '-';
  return std::string(text + n, sizeof text - n);
}

// Every byte goes through here so offset_ matches the stream length that close pads.
void Writer::emit(const void* data, std::size_t size) {
  sink_.write(data, size);
  offset_ += size;
}

void Writer::emit_header(const Entry& e, std::string_view name, std::string_view linkname,
                         char typeflag, std::uint64_t size) {
  char h[kBlock];
  std::memset(h, 0, sizeof h);
  put_text(h, kNameField, name);
  put_octal(h + 100, 8, e.mode & 07777);
  // An id over seven octal digits is written as 0; add carries the real value in a pax record.
  put_octal(h + 108, 8, fits_octal(e.uid, 7) ? e.uid : 0);
  put_octal(h + 116, 8, fits_octal(e.gid, 7) ? e.gid : 0);
  put_octal(h + 124, 12, size);
  // A negative or too-large mtime is written as 0; the pax mtime record always holds the exact
  // time.
  put_octal(h + 136, 12, e.mtime_sec >= 0 && fits_octal(static_cast<std::uint64_t>(e.mtime_sec), 11)
                             ? static_cast<std::uint64_t>(e.mtime_sec)
                             : 0);
  h[156] = typeflag;
  put_text(h + 157, kNameField, linkname);
  // Magic "ustar" with its NUL, then version "00".
  std::memcpy(h + 257, "ustar\0" "00", 8);
  put_octal(h + 329, 8, 0);
  put_octal(h + 337, 8, 0);
  // Readers verify the checksum as the sum of all header bytes with this field taken as spaces.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put_octal(h + 148, 7, sum);  // six digits and NUL; the eighth byte stays a space
  emit(h, sizeof h);
}

void Writer::add(const Entry& e) {
  // Only checks that the previous member got all its data, not that end_data padded it.
  if (data_left_ != 0) throw std::logic_error("tar member data incomplete");
  // Only regular files carry data; links and folders get size 0.
  const std::uint64_t size = e.kind == Kind::File ? e.size : 0;
  std::string name = e.name;
  if (e.kind == Kind::Directory && (name.empty() || name.back() != '/')) name += '/';

  std::string pax;
  if (name.size() > kNameField || !is_ascii(name)) add_record(pax, "path", name);
  if (e.linkname.size() > kNameField || !is_ascii(e.linkname))
    add_record(pax, "linkpath", e.linkname);
  if (!fits_octal(size, 11)) add_record(pax, "size", std::to_string(size));
  if (!fits_octal(e.uid, 7)) add_record(pax, "uid", std::to_string(e.uid));
  if (!fits_octal(e.gid, 7)) add_record(pax, "gid", std::to_string(e.gid));
  // mtime is recorded for every member, so every member gets a pax header even when all fields fit
  // ustar.
  add_record(pax, "mtime", format_pax_time(e.mtime_sec, e.mtime_nsec));

  Entry pax_entry;
  pax_entry.mode = 0644;
  pax_entry.mtime_sec = e.mtime_sec;
  emit_header(pax_entry, "././@PaxHeader", "", 'x', pax.size());
  emit(pax.data(), pax.size());
  static const char zeros[kBlock] = {};
  // Pads the pax records to a whole block.
  if (std::size_t rest = pax.size() % kBlock) emit(zeros, kBlock - rest);

  // A size over 11 octal digits is written as 0 and read from the pax size record.
  emit_header(e, name, e.linkname, typeflag_of(e.kind), fits_octal(size, 11) ? size : 0);
  // data_left_ counts down in write_data; data_size_ keeps the full size for end_data's padding.
  data_left_ = size;
  data_size_ = size;
}

void Writer::write_data(const void* data, std::size_t size) {
  if (size > data_left_) throw std::logic_error("tar member data longer than its size");
  emit(data, size);
  data_left_ -= size;
}

void Writer::end_data() {
  if (data_left_ != 0) throw std::logic_error("tar member data incomplete");
  static const char zeros[kBlock] = {};
  if (std::size_t rest = data_size_ % kBlock) emit(zeros, kBlock - rest);
  data_size_ = 0;
}

// Two zero blocks end the archive, then zero blocks until the total is a multiple of kRecord.
void Writer::close() {
  static const char zeros[kBlock] = {};
  emit(zeros, kBlock);
  emit(zeros, kBlock);
  while (offset_ % kRecord != 0) emit(zeros, kBlock);
}

}  // namespace qel::tar
