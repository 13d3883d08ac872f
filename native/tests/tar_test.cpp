/*
 * Tests the tar Writer and Reader and the pax time helpers. Archives are written into an in-memory
 * StringSink and read back through PieceSource, which hands out bytes in small pieces so headers
 * and data cross piece boundaries. Hand-built headers cover GNU long names, base-256 sizes,
 * old-style directories, pax overrides and GNU dumpdirs. Empty, truncated, corrupted or non-tar
 * input must raise FormatError.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qelnative/tar.hpp"

namespace {

using qel::tar::Entry;
using qel::tar::Kind;

// Collects everything the Writer emits into one string.
struct StringSink : qel::tar::Sink {
  std::string data;
  void write(const void* p, std::size_t n) override { data.append(static_cast<const char*>(p), n); }
};

// Hands the bytes out in small uneven pieces, so headers straddle pieces.
struct PieceSource : qel::tar::Source {
  std::string data;
  std::size_t pos = 0, piece = 0;
  explicit PieceSource(std::string d, std::size_t p = 7) : data(std::move(d)), piece(p) {}
  // Returns at most `piece` bytes from the current position, and an empty span once all data has
  // been consumed.
  std::span<const unsigned char> peek() override {
    std::size_t n = std::min(piece, data.size() - pos);
    return {reinterpret_cast<const unsigned char*>(data.data()) + pos, n};
  }
  // Advances by however much the reader chose to take from the last peek, which may be less than
  // it was shown.
  void consume(std::size_t n) override { pos += n; }
};

// Only File entries get a data section, closed by end_data. With close false the end marker is
// left off.
std::string write_archive(const std::vector<std::pair<Entry, std::string>>& members, bool close = true) {
  StringSink sink;
  qel::tar::Writer w(sink);
  for (const auto& [e, data] : members) {
    w.add(e);
    if (e.kind == Kind::File) {
      w.write_data(data.data(), data.size());
      w.end_data();
    }
  }
  if (close) w.close();
  return sink.data;
}

// For files, size must equal the length of the data passed to write_archive. Directories get 0755,
// everything else 0640. The mtime carries nanoseconds so the round trip also covers sub-second
// times.
Entry entry(std::string name, Kind kind, std::string link = "", std::uint64_t size = 0) {
  Entry e;
  e.name = std::move(name);
  e.kind = kind;
  e.linkname = std::move(link);
  e.size = size;
  e.mode = kind == Kind::Directory ? 0755 : 0640;
  e.mtime_sec = 1700000000;
  e.mtime_nsec = 123456789;
  return e;
}

// Reads until next() returns false. read_data may call the callback several times per entry, so
// the pieces are appended.
std::vector<std::pair<Entry, std::string>> read_all(const std::string& bytes, std::size_t piece = 7) {
  PieceSource src(bytes, piece);
  qel::tar::Reader r(src);
  std::vector<std::pair<Entry, std::string>> out;
  Entry e;
  while (r.next(e)) {
    std::string data;
    r.read_data([&](const unsigned char* p, std::size_t n) { data.append(reinterpret_cast<const char*>(p), n); });
    out.emplace_back(e, data);
  }
  return out;
}

TEST(PaxTime, FormatsAndParsesFractionsAndNegativeTimes) {
  struct Case {
    std::int64_t sec;
    std::uint32_t nsec;
    const char* text;
  };
  // The seconds field is the floor and nsec is a positive offset: -2 + 0.5 is written "-1.5" and
  // -1 + 0.25 is "-0.75". Trailing zeros in the fraction are dropped, so 500000000 gives ".5".
  const Case cases[] = {
      {1700000000, 0, "1700000000"},   {1700000000, 500000000, "1700000000.5"},
      {0, 1, "0.000000001"},           {-2, 500000000, "-1.5"},
      {-1, 250000000, "-0.75"},        {-7, 0, "-7"},
      {12, 123456789, "12.123456789"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qel::tar::format_pax_time(c.sec, c.nsec), c.text);
    std::int64_t sec;
    std::uint32_t nsec;
    ASSERT_TRUE(qel::tar::parse_pax_time(c.text, sec, nsec)) << c.text;
    EXPECT_EQ(sec, c.sec) << c.text;
    EXPECT_EQ(nsec, c.nsec) << c.text;
  }
  std::int64_t sec;
  std::uint32_t nsec;
  // Ten fraction digits: the tenth is cut off rather than rounded, leaving 123456789.
  EXPECT_TRUE(qel::tar::parse_pax_time("3.1234567891", sec, nsec));  // beyond ns: cut
  EXPECT_EQ(nsec, 123456789u);
  // Empty, non-numeric, doubly dotted, doubly signed and exponent forms are all refused.
  for (const char* bad : {"", "x", "1.2.3", "--1", "1e5"}) EXPECT_FALSE(qel::tar::parse_pax_time(bad, sec, nsec)) << bad;
}

TEST(TarRoundTrip, KeepsNamesLinksModesTimesAndData) {
  // The file path (154 bytes) and the link target (153 bytes) both exceed the 100-byte ustar name
  // and link fields.
  const std::string long_dir(150, 'd');
  std::vector<std::pair<Entry, std::string>> members = {
      {entry("pipeline.json", Kind::File, "", 5), "{...}"},
      {entry("c", Kind::Directory), ""},
      {entry("c/" + long_dir + "/f", Kind::File, "", 1000), std::string(1000, 'z')},
      {entry("c/caf\xc3\xa9", Kind::File, "", 0), ""},
      {entry("c/s", Kind::Symlink, "../" + long_dir), ""},
      {entry("c/h", Kind::HardLink, "pipeline.json"), ""},
  };
  members[1].first.mtime_sec = -5;  // before the epoch: pax only
  members[1].first.mtime_nsec = 0;
  const std::string bytes = write_archive(members);
  // The writer pads the archive to whole records.
  EXPECT_EQ(bytes.size() % qel::tar::kRecord, 0u);

  // Pieces of 7 bytes (unaligned), one 512-byte block, and the whole archive at once must all read
  // back the same.
  for (std::size_t piece : {std::size_t{7}, std::size_t{512}, std::size_t{1 << 20}}) {
    auto got = read_all(bytes, piece);
    ASSERT_EQ(got.size(), members.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto& [want, want_data] = members[i];
      const auto& [e, data] = got[i];
      EXPECT_EQ(e.name, want.name);
      EXPECT_EQ(e.kind, want.kind);
      EXPECT_EQ(e.linkname, want.linkname);
      EXPECT_EQ(e.mode, want.mode);
      EXPECT_EQ(e.mtime_sec, want.mtime_sec);
      EXPECT_EQ(e.mtime_nsec, want.mtime_nsec);
      EXPECT_EQ(data, want_data);
    }
  }
}

// The checksum is the byte sum of the header with its 8-byte field counted as spaces. It is
// written as six octal digits and a NUL, and the eighth byte keeps its space.
void set_checksum(std::string& h) {
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  std::memcpy(h.data() + 148, chk, 7);
}

// A raw ustar/GNU header with a valid checksum.
std::string raw_header(const std::string& name, char type, const char* size_field, const char* magic) {
  // Offsets follow the ustar layout: name at 0, mode at 100, size at 124 (12 bytes), mtime at 136,
  // type at 156 and magic plus version at 257. Owner fields stay zero, and an empty size_field
  // leaves the size field all NUL.
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), name.size());
  std::memcpy(h.data() + 100, "0000644", 7);
  std::memcpy(h.data() + 124, size_field, std::strlen(size_field) > 12 ? 12 : std::strlen(size_field));
  std::memcpy(h.data() + 136, "00000000000", 11);
  h[156] = type;
  std::memcpy(h.data() + 257, magic, 8);
  set_checksum(h);
  return h;
}

TEST(TarReader, ReadsGnuLongNamesBase256SizesOldDirectoriesAndPaxOverrides) {
  const std::string long_name = std::string(200, 'n') + "/file";
  std::string bytes;
  std::string body = long_name + '\0';
  // Size 0316 octal is 206: the 205-byte name plus its NUL. The "ustar  \0" magic marks a GNU
  // header.
  bytes += raw_header("././@LongLink", 'L', "00000000316", "ustar  \0");
  body.resize(512, '\0');
  bytes += body;
  // Size 3 written in base-256, as GNU tar does for large sizes.
  std::string h = raw_header("short", '0', "", "ustar  \0");
  // A set high bit in the first size byte selects base-256. The remaining bytes are big-endian, so
  // a final byte of 3 gives size 3.
  h[124] = static_cast<char>(0x80);
  std::memset(h.data() + 125, 0, 10);
  h[135] = 3;
  // The checksum must be recomputed after editing the header bytes.
  set_checksum(h);
  bytes += h;
  bytes += std::string("abc") + std::string(509, '\0');
  // Type NUL with no magic is a pre-POSIX header, where a trailing slash marks a directory. The
  // reader reports it without the slash.
  bytes += raw_header("olddir/", '\0', "00000000000", "\0\0\0\0\0\0\0\0");
  // A pax header whose path and size replace the ustar fields (size 0 there).
  const std::string records = "14 path=a/b/c\n10 size=4\n";
  // Size 030 octal is the 24 bytes of records.
  bytes += raw_header("././@PaxHeader", 'x', "00000000030", "ustar\0" "00");
  bytes += records + std::string(512 - records.size(), '\0');
  // The header's size is 0, but the pax size=4 makes the reader take the four bytes that follow.
  bytes += raw_header("truncated-name", '0', "00000000000", "ustar\0" "00");
  bytes += std::string("wxyz") + std::string(508, '\0');
  bytes += std::string(1024, '\0');

  auto got = read_all(bytes);
  // The long-name and pax headers only modify the next entry, so three entries come out of five
  // headers.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first.name, long_name);
  EXPECT_EQ(got[0].second, "abc");
  EXPECT_EQ(got[1].first.name, "olddir");
  EXPECT_EQ(got[1].first.kind, Kind::Directory);
  EXPECT_EQ(got[2].first.name, "a/b/c");
  EXPECT_EQ(got[2].second, "wxyz");
}

TEST(TarReader, SkipsTheListingOfAGnuDumpdir) {
  // A 'D' header carries a listing of 012 octal (10) bytes. The reader skips it and reports a
  // plain directory.
  std::string bytes = raw_header("inc/", 'D', "00000000012", "ustar  \0");
  bytes += std::string("Ya\0Yb\0Nc\0\0", 10) + std::string(502, '\0');
  bytes += raw_header("inc/f", '0', "00000000002", "ustar  \0");
  bytes += std::string("ok") + std::string(510, '\0');
  bytes += std::string(1024, '\0');
  auto got = read_all(bytes);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first.name, "inc");
  EXPECT_EQ(got[0].first.kind, Kind::Directory);
  EXPECT_EQ(got[1].first.name, "inc/f");
  EXPECT_EQ(got[1].second, "ok");
}

TEST(TarReader, RefusesWhatIsNoTarOrEndsEarly) {
  // The writer puts a pax header and its data block before the member header, so the member header
  // starts at byte 1024.
  const std::string good = write_archive({{entry("f", Kind::File, "", 3000), std::string(3000, 'q')}});
  std::string bad_checksum = good;
  // One flipped bit in the member's name makes its stored checksum wrong.
  bad_checksum[1024 + 10] ^= 1;  // inside the member header, after the pax header and its data
  struct Case {
    const char* what;
    std::string bytes;
  };
  // In order: empty input; an end marker first; bytes that are no header; a cut inside the second
  // block; the member header followed by only 100 of its 3000 data bytes; a bad checksum after a
  // good header; and a pax header with no member before the end marker.
  const Case cases[] = {
      {"no bytes", ""},
      {"zero block first", std::string(1024, '\0')},
      {"text", std::string(1024, 'x')},
      {"header cut short", good.substr(0, 700)},
      {"data cut short", good.substr(0, 512 * 3 + 100)},
      {"bad checksum later", bad_checksum},
      {"pax header then end", write_archive({{entry("f", Kind::File), ""}}).substr(0, 1024) + std::string(1024, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(read_all(c.bytes), qel::tar::FormatError) << c.what;
  }
  // Ending on a header boundary without the end marker is a complete archive
  // (what a packer that failed midway leaves).
  const std::string no_marker = write_archive({{entry("f", Kind::File, "", 3), "abc"}}, false);
  EXPECT_EQ(read_all(no_marker).size(), 1u);
}

}  // namespace
