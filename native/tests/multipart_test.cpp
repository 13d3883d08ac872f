/*
 * Tests the streaming multipart/form-data parser and the upload form built on it. The parser takes
 * a boundary and three callbacks: one for a part's head, one for each run of content bytes, and
 * one for the part's end. It is fed arbitrary pieces and then finished. The tests check that the
 * parts seen never depend on piece sizes, that broken or oversized forms throw FormError, how
 * boundaries and disposition parameters are read from header values, and that UploadForm keeps the
 * text fields while spooling one file part into an unnamed file in a given folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qelnative/multipart.hpp"

namespace {

using qel::multipart::FormError;
using qel::multipart::Parser;
using qel::multipart::UploadForm;

const std::string kBoundary = "b0und4ry";

// Builds one part from the delimiter line, the disposition header, any extra headers (which must
// end in CRLF themselves), a blank line, the content, and the CRLF that belongs to the next
// delimiter.
std::string part(const std::string& disposition, const std::string& content,
                 const std::string& extra_headers = "") {
  return "--" + kBoundary + "\r\nContent-Disposition: " + disposition + "\r\n" + extra_headers + "\r\n" +
         content + "\r\n";
}

std::string closing() { return "--" + kBoundary + "--\r\n"; }

// Content that looks like the start of a delimiter in several ways.
const std::string kTricky = "a\r\n--b0und4rz\r\n-\r\n--b0und4\r\r\n\r\n--x" + std::string(3, '\0') + "end\r";

// Records one part as the callbacks see it; ended shows that the end callback ran.
struct Seen {
  std::string name, filename, content;
  bool ended = false;
};

std::vector<Seen> parse_in_pieces(const std::string& body, std::size_t piece) {
  std::vector<Seen> seen;
  // The content and end callbacks write to seen.back(), so they rely on the head callback having
  // run first for each part.
  Parser parser(kBoundary, {[&](const qel::multipart::PartHead& h) { seen.push_back({h.name, h.filename, "", false}); },
                            [&](const unsigned char* p, std::size_t n) {
                              seen.back().content.append(reinterpret_cast<const char*>(p), n);
                            },
                            [&] { seen.back().ended = true; }});
  // The last piece may be shorter than the rest, and finish follows once all pieces are fed.
  for (std::size_t pos = 0; pos < body.size(); pos += piece)
    parser.feed({reinterpret_cast<const unsigned char*>(body.data()) + pos, std::min(piece, body.size() - pos)});
  parser.finish();
  return seen;
}

TEST(MultipartParser, GivesTheSamePartsWhateverThePieceSizes) {
  const std::string big(200000, 'z');
  // Preamble text before the first delimiter and an epilogue after the closing one are ignored,
  // even when the epilogue repeats the delimiter, so exactly three parts come out.
  const std::string body = "preamble, ignored\r\n" + part("form-data; name=\"kernel_id\"", "k-1") +
                           part("form-data; name=\"cache_archive\"; filename=\"a.tar.gz\"", kTricky + big,
                                "Content-Type: application/gzip\r\n") +
                           part("form-data; name=empty", "") + closing() + "epilogue --" + kBoundary + "\r\n";
  // Piece sizes from one byte up to more than the whole body split the delimiters at every
  // position, including inside the tricky content.
  for (std::size_t piece : {1, 2, 3, 17, 4096, 65536, 1 << 20}) {
    const auto seen = parse_in_pieces(body, piece);
    ASSERT_EQ(seen.size(), 3u) << piece;
    EXPECT_EQ(seen[0].name, "kernel_id");
    EXPECT_EQ(seen[0].content, "k-1");
    EXPECT_EQ(seen[1].filename, "a.tar.gz");
    EXPECT_EQ(seen[1].content, kTricky + big) << piece;
    EXPECT_EQ(seen[2].content, "");
    for (const auto& s : seen) EXPECT_TRUE(s.ended);
  }
}

TEST(MultipartParser, AcceptsPaddingAfterABoundaryAndABodyWithoutPreamble) {
  // Spaces and tabs between the boundary and its CRLF are allowed, and the body may begin directly
  // with the delimiter.
  const std::string body = "--" + kBoundary + " \t\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n" + closing();
  const auto seen = parse_in_pieces(body, 5);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].content, "x");
}

TEST(MultipartParser, RefusesBrokenForms) {
  const std::string good = part("form-data; name=a", "x");
  const std::vector<std::string> broken = {
      good,                                                          // no closing boundary: truncated
      good + "--" + kBoundary + "\r\nContent-Disposition: form-data; name=b\r\n\r\nhalf a value",
      "",                                                            // empty body
      "--" + kBoundary + "junk\r\n" + closing(),                     // boundary line goes on
      "--" + kBoundary + "\r\nContent-Type: text/plain\r\n\r\nx\r\n" + closing(),  // no disposition
      part("attachment; name=a", "x") + closing(),
      part("form-data; filename=f", "x") + closing(),                // no field name
      "--" + kBoundary + "\r\nX-Long: " + std::string(20000, 'h'),   // headers never end
      part("form-data; name=a", "x", "X-Long: " + std::string(20000, 'h') + "\r\n") + closing(),  // nor end in time
  };
  // In small pieces, and with each bound passed within one piece.
  for (const auto& body : broken) {
    for (std::size_t piece : {1000, 1 << 20})
      EXPECT_THROW(parse_in_pieces(body, piece), FormError) << piece << " " << body.substr(0, 80);
  }
}

TEST(MultipartParser, RefusesBoundariesAndPartCountsBeyondItsBounds) {
  // 70 characters is the longest boundary accepted; one more throws at construction.
  EXPECT_NO_THROW(Parser(std::string(70, 'b'), {}));
  EXPECT_THROW(Parser(std::string(71, 'b'), {}), FormError);

  std::string parts;
  // 1000 parts are accepted, and a 1001st makes the parse throw.
  for (int i = 0; i < 1000; ++i) parts += part("form-data; name=f", "");
  EXPECT_EQ(parse_in_pieces(parts + closing(), 4096).size(), 1000u);
  EXPECT_THROW(parse_in_pieces(parts + part("form-data; name=f", "") + closing(), 4096), FormError);
}

TEST(MultipartParser, ReadsTheBoundaryOfFormContentTypesOnly) {
  // Only a multipart/form-data type, matched without regard to case, yields a boundary. The
  // boundary may be quoted and may come after other parameters, and other types give an empty
  // optional.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=x-1", "x-1"},
      {"multipart/mixed; boundary=abc", ""},
      {"application/x-www-form-urlencoded", ""},
  };
  for (const auto& [type, boundary] : cases)
    EXPECT_EQ(qel::multipart::form_boundary(type).value_or(""), boundary) << type;
  // A form-data type whose boundary is missing or empty throws instead of returning nothing.
  for (const char* type : {"multipart/form-data", "multipart/form-data; boundary=", "multipart/form-data; boundary=\"\"",
                           "multipart/form-data; charset=utf-8"})
    EXPECT_THROW(qel::multipart::form_boundary(type), FormError) << type;
}

TEST(MultipartParser, ReadsDispositionParameters) {
  struct Case {
    std::string value, name, filename;
  };
  // The disposition type and parameter names match without regard to case, and blanks around ";"
  // and "=" are skipped. Quoted values may hold ";" and have their backslash escapes undone. A
  // UTF-8 filename* with percent escapes wins over a plain filename.
  const std::vector<Case> cases = {
      {"form-data; name=\"kernel_id\"", "kernel_id", ""},
      {"form-data; name=cache_archive; filename=x.tar.gz", "cache_archive", "x.tar.gz"},
      {"form-data; name=\"a;b\"; filename=\"q\\\"uote.gz\"", "a;b", "q\"uote.gz"},
      {"form-data; name=f; filename=\"\"", "f", ""},
      {"form-data; name=f; filename*=UTF-8''%E2%82%AC.gz; filename=\"euro.gz\"", "f", "\xE2\x82\xAC.gz"},
      {"FORM-DATA ; NAME = f", "f", ""},
  };
  for (const auto& c : cases) {
    const auto head = qel::multipart::parse_disposition(c.value);
    EXPECT_EQ(head.name, c.name) << c.value;
    EXPECT_EQ(head.filename, c.filename) << c.value;
  }
}

// Reads until end of file or an error.
std::string read_fd(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

struct TempFolder {
  std::string path;
  TempFolder() {
    char tmpl[] = "/tmp/multipart-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempFolder() { ::rmdir(path.c_str()); }  // fails, and the test sees it, if anything was left
  // empty() tests whether the folder is empty by removing it and then making it again with mode
  // 0700.
  bool empty() const { return ::rmdir(path.c_str()) == 0 && ::mkdir(path.c_str(), 0700) == 0; }
};

// The default 333-byte pieces make the delimiters fall at changing positions across pieces.
void feed(UploadForm& form, const std::string& body, std::size_t piece = 333) {
  for (std::size_t pos = 0; pos < body.size(); pos += piece)
    form.feed({reinterpret_cast<const unsigned char*>(body.data()) + pos, std::min(piece, body.size() - pos)});
}

TEST(UploadForm, SpoolsTheFirstFileOfItsFieldAndKeepsTheTextFields) {
  TempFolder folder;
  // The arguments are the boundary, the file field's name, the spool folder and a limit on a text
  // field's size, which the next test shows is counted in bytes.
  UploadForm form(kBoundary, "cache_archive", folder.path, 1024);
  const std::string archive = kTricky + std::string(100000, 'q');
  // Only the first part named cache_archive with a non-empty filename is spooled. A part of that
  // name with an empty filename counts as a text field, and file parts of other names, or later
  // ones of the same name, are dropped.
  feed(form, part("form-data; name=other; filename=o", "not this") +
                 part("form-data; name=kernel_id", " k ") +
                 part("form-data; name=cache_archive; filename=\"\"", "a text field of that name") +
                 part("form-data; name=cache_archive; filename=first", archive) +
                 part("form-data; name=cache_archive; filename=second", "nor this") +
                 part("form-data; name=kernel_id", "k2") + closing());
  form.finish();
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form.fields(), (Fields{{"kernel_id", " k "}, {"cache_archive", "a text field of that name"},
                                   {"kernel_id", "k2"}}));
  ASSERT_TRUE(form.has_file());
  EXPECT_EQ(form.file_size(), archive.size());
  EXPECT_TRUE(folder.empty());  // the spool has no name
  // take_file hands over a descriptor positioned at the start of the spooled content, and the
  // caller closes it.
  const int fd = form.take_file();
  EXPECT_EQ(read_fd(fd), archive);
  ::close(fd);
}

TEST(UploadForm, RefusesTextFieldsBeyondItsLimitAndHasNoFileWithoutOne) {
  TempFolder folder;
  UploadForm small(kBoundary, "cache_archive", folder.path, 16);
  EXPECT_THROW(feed(small, part("form-data; name=kernel_id", std::string(17, 'k')) + closing()), FormError);

  UploadForm none(kBoundary, "cache_archive", folder.path, 1024);
  feed(none, part("form-data; name=kernel_id", "k") + closing());
  none.finish();
  EXPECT_FALSE(none.has_file());
  // Without a file part, take_file returns -1.
  EXPECT_EQ(none.take_file(), -1);
}

}  // namespace
