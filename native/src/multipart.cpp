/*
 * Parses a multipart/form-data body that arrives in pieces of any size and turns it into text
 * fields plus at most one spooled file. form_boundary and parse_disposition read header
 * parameters. Parser keeps unread bytes in pending_ and moves through preamble, delimiter line,
 * part headers and content, calling the begin, data and end events as it goes. UploadForm handles
 * those events: text parts are collected in memory under one shared byte limit, the first file
 * part with the chosen field name is written to an unnamed file, and other file parts are dropped.
 * Parser::finish throws unless the closing boundary was seen.
 */
#include "qelnative/multipart.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "qelnative/os_error.hpp"

namespace qel::multipart {

namespace {

// A part's header block larger than this is no header block.
constexpr std::size_t kMaxHeaderBlock = 16 * 1024;
// RFC 2046's limit. The delimiter is searched for in every piece of the
// body, and as much of it as could start one is kept back each time.
constexpr std::size_t kMaxBoundary = 70;
// Far more than any form of this server has; each text field costs memory
// beyond its bytes, and each part its header parsing.
constexpr std::size_t kMaxParts = 1000;
// Blanks a writer may put between a boundary and its line end.
constexpr std::size_t kMaxPadding = 1024;

// Strips spaces and tabs at both ends, and a string of only blanks gives an empty view. The length
// is last-non-blank minus first plus one, so " ab\t" gives first 1 and last 2, which is "ab".
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// ASCII-only lowering, so header and parameter names compare without regard to case; bytes outside
// A to Z are left as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits at `sep` outside double-quoted strings (a backslash escapes the
// next character inside them).
std::vector<std::string_view> split_unquoted(std::string_view s, char sep) {
  // The result always has at least one element, even for empty input or when `sep` never occurs
  // outside quotes, so callers can read items[0] without a check. An unclosed quote leaves the
  // rest of the text in the last item.
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Skips the escaped character so that an escaped quote does not end the quoted string.
    if (quoted && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

// Only a value that both starts and ends with a double quote is unquoted; anything else comes back
// unchanged. Inside, a backslash is dropped and the next character kept, except a backslash just
// before the closing quote, which stays. The quoted value "a\"b" becomes a"b.
std::string unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 2231 "charset'language'percent-encoded" value; the bytes are kept as
// they are (UTF-8 in practice).
std::string extended_value(std::string_view v) {
  // Everything up to the second apostrophe is dropped when there are two apostrophes; with fewer,
  // the whole value is decoded. A percent sign followed by two hex digits becomes that byte, and
  // any other percent sign stays: utf-8''a%20b gives "a b", while 5%zz stays 5%zz.
  const auto first = v.find('\'');
  const auto second = first == std::string_view::npos ? first : v.find('\'', first + 1);
  if (second != std::string_view::npos) v.remove_prefix(second + 1);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    int hi, lo;
    if (v[i] == '%' && i + 2 < v.size() && (hi = hex_digit(v[i + 1])) >= 0 && (lo = hex_digit(v[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

}  // namespace

// Gives nullopt when the media type is not multipart/form-data (compared without case), but throws
// FormError when it is and no usable boundary follows. The first boundary parameter wins, and its
// quotes are removed. So boundary="a;b" yields a;b, because the quoted semicolon does not split
// the parameters.
std::optional<std::string> form_boundary(std::string_view content_type) {
  const auto items = split_unquoted(content_type, ';');
  if (lower(trim(items[0])) != "multipart/form-data") return std::nullopt;
  for (std::size_t i = 1; i < items.size(); ++i) {
    const std::string_view item = trim(items[i]);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos || lower(trim(item.substr(0, eq))) != "boundary") continue;
    std::string boundary = unquote(trim(item.substr(eq + 1)));
    if (boundary.empty()) throw FormError("its Content-Type gives an empty boundary");
    return boundary;
  }
  throw FormError("its Content-Type names no boundary");
}

// The RFC 2231 forms name* and filename* win over plain name and filename whatever their order. A
// plain value after an extended one is ignored, and an extended one after a plain one replaces it.
// When a plain value repeats, the last one is kept. A missing or empty name throws.
PartHead parse_disposition(std::string_view value) {
  const auto items = split_unquoted(value, ';');
  if (lower(trim(items[0])) != "form-data") throw FormError("a part of the form is not form-data");
  PartHead head;
  bool extended_name = false, extended_filename = false;
  for (std::size_t i = 1; i < items.size(); ++i) {
    const std::string_view item = trim(items[i]);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = lower(trim(item.substr(0, eq)));
    const std::string_view raw = trim(item.substr(eq + 1));
    if (key == "name" && !extended_name) head.name = unquote(raw);
    if (key == "filename" && !extended_filename) head.filename = unquote(raw);
    if (key == "name*") {
      head.name = extended_value(unquote(raw));
      extended_name = true;
    }
    if (key == "filename*") {
      head.filename = extended_value(unquote(raw));
      extended_filename = true;
    }
  }
  if (head.name.empty()) throw FormError("a part of the form names no field");
  return head;
}

// The delimiter starts with the line end before the dashes, so the boundary text inside content
// only counts when it begins a line.
Parser::Parser(std::string_view boundary, Events events)
    : delimiter_("\r\n--" + std::string(boundary)), events_(std::move(events)) {
  if (boundary.size() > kMaxBoundary)
    throw FormError("its boundary is longer than " + std::to_string(kMaxBoundary) + " characters");
  // The first boundary may open the body: it is read as if a line end
  // came before it.
  pending_ = "\r\n";
}

// Pieces after the closing boundary are ignored. step runs until it reports that it needs more
// bytes, so one piece may complete several parts.
void Parser::feed(std::span<const unsigned char> piece) {
  if (state_ == State::Done) return;
  pending_.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  while (step()) {
  }
}

// Throws unless the delimiter followed by "--" has been read.
void Parser::finish() const {
  if (state_ != State::Done) throw FormError("the form ends before its closing boundary");
}

// Advances one state on the bytes in pending_. It returns true when it changed state and can go
// on, and false when it needs more input or has finished.
bool Parser::step() {
  switch (state_) {
    case State::Preamble:
    case State::Content: {
      const auto at = pending_.find(delimiter_);
      if (at == std::string::npos) {
        // All but what could be the start of a delimiter is content.
        const std::size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
        const std::size_t ready = pending_.size() - keep;
        if (ready > 0) {
          if (state_ == State::Content)
            events_.data(reinterpret_cast<const unsigned char*>(pending_.data()), ready);
          pending_.erase(0, ready);
        }
        return false;
      }
      // Bytes before the delimiter are the last content of the current part. The preamble belongs
      // to no part, so nothing is emitted for it.
      if (state_ == State::Content) {
        if (at > 0) events_.data(reinterpret_cast<const unsigned char*>(pending_.data()), at);
        events_.end();
      }
      pending_.erase(0, at + delimiter_.size());
      state_ = State::AfterDelimiter;
      return true;
    }
    case State::AfterDelimiter: {
      // Two bytes are needed to tell the closing "--" from the start of a boundary line.
      if (pending_.size() < 2) return false;
      if (pending_.compare(0, 2, "--") == 0) {
        // Anything after the closing delimiter is epilogue and is dropped, now and in later feeds.
        state_ = State::Done;
        pending_.clear();
        return false;
      }
      // Blanks may follow the boundary before its CRLF. The parser waits for the CRLF, but gives
      // up once more than kMaxPadding bytes have piled up without one.
      const auto end = pending_.find_first_not_of(" \t");
      if (end == std::string::npos || end + 1 >= pending_.size()) {
        if (pending_.size() > kMaxPadding) throw FormError("a boundary line of the form does not end");
        return false;
      }
      if (pending_[end] != '\r' || pending_[end + 1] != '\n')
        throw FormError("a boundary line of the form does not end");
      pending_.erase(0, end);  // the line end stays: headers start after it
      state_ = State::Headers;
      return true;
    }
    case State::Headers: {
      // The CRLF ending the boundary line is still in pending_. A part with no header lines
      // therefore starts with "\r\n\r\n", which is found at end 0 and then rejected. A part with
      // headers gets an empty first line in the block, which the loop below skips.
      const auto end = pending_.find("\r\n\r\n");
      // The header block is limited whether or not its end has arrived. With no terminator yet,
      // more than kMaxHeaderBlock buffered bytes fail; once found, the terminator must start
      // within that many bytes.
      if (end == std::string::npos ? pending_.size() > kMaxHeaderBlock : end > kMaxHeaderBlock)
        throw FormError("the headers of a form part do not end");
      if (end == std::string::npos) return false;
      // Parts are counted only once their headers are complete.
      if (++parts_ > kMaxParts) throw FormError("the form has more than " + std::to_string(kMaxParts) + " parts");
      std::optional<PartHead> head;
      std::string_view block(pending_.data(), end);
      std::size_t pos = 0;
      // Splits the block into CRLF lines. Lines without a colon, or with another header name, are
      // skipped. When Content-Disposition appears more than once, the last one wins.
      while (pos < block.size()) {
        auto line_end = block.find("\r\n", pos);
        if (line_end == std::string_view::npos) line_end = block.size();
        const std::string_view line = block.substr(pos, line_end - pos);
        pos = line_end + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || lower(trim(line.substr(0, colon))) != "content-disposition") continue;
        head = parse_disposition(trim(line.substr(colon + 1)));
      }
      if (!head) throw FormError("a part of the form has no Content-Disposition");
      // Drops the headers and the four terminator bytes, so pending_ starts at the part's content.
      pending_.erase(0, end + 4);
      state_ = State::Content;
      events_.begin(*head);
      return true;
    }
    // Once the closing boundary has been seen, nothing more is parsed and any bytes are dropped.
    case State::Done:
      pending_.clear();
      return false;
  }
  return false;
}

// Returns a read-write, close-on-exec descriptor for a file in `folder` that has no name, so the
// file goes away when its last descriptor is closed. O_TMPFILE is tried first. When the file
// system refuses it with EOPNOTSUPP, EISDIR or EINVAL, mkostemp makes a named file, which is
// unlinked at once. Any other failure throws OsError naming the folder.
int anonymous_file(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_os_error(errno, folder);
  // No unnamed files on this file system: a named one, unlinked at once.
  std::string name = folder + "/.upload-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, folder);
  ::unlink(name.c_str());
  return fd;
}

// Routes the parser's begin and data events to this object's methods. The end event needs no
// action here.
UploadForm::UploadForm(std::string_view boundary, std::string file_field, std::string spool_folder,
                       std::size_t field_limit)
    : file_field_(std::move(file_field)),
      spool_folder_(std::move(spool_folder)),
      field_limit_(field_limit),
      parser_(boundary, {[this](const PartHead& h) { begin(h); },
                         [this](const unsigned char* p, std::size_t n) { data(p, n); }, [] {}}) {}

UploadForm::~UploadForm() {
  if (spool_fd_ >= 0) ::close(spool_fd_);
}

// Picks where the part's bytes go. A part with an empty filename is a text field, and its name
// counts toward field_limit_ along with its value. Only the first part named file_field_ that has
// a filename is spooled to a new anonymous file in spool_folder_. Later ones, and file parts of
// other fields, are read and dropped.
void UploadForm::begin(const PartHead& head) {
  if (head.filename.empty()) {
    field_bytes_ += head.name.size();
    if (field_bytes_ > field_limit_)
      throw FormError("the text fields of the form exceed " + std::to_string(field_limit_) + " bytes");
    fields_.emplace_back(head.name, std::string());
    target_ = Target::Field;
  } else if (head.name == file_field_ && !file_seen_) {
    spool_fd_ = anonymous_file(spool_folder_);
    file_seen_ = true;
    target_ = Target::Spool;
  } else {
    target_ = Target::Discard;
  }
}

// Text bytes are charged to one running total for all fields, so the limit covers the whole form
// rather than each field. fields_.back() is the entry that begin added for this part.
void UploadForm::data(const unsigned char* p, std::size_t n) {
  switch (target_) {
    case Target::Field:
      field_bytes_ += n;
      if (field_bytes_ > field_limit_)
        throw FormError("the text fields of the form exceed " + std::to_string(field_limit_) + " bytes");
      fields_.back().second.append(reinterpret_cast<const char*>(p), n);
      break;
    case Target::Spool:
      write_all(spool_fd_, p, n, "upload");
      file_size_ += n;
      break;
    case Target::Discard:
      break;
  }
}

// Hands over the spool descriptor, rewound to its start. From then on the caller owns it and the
// destructor no longer closes it. Returns -1 when no file part came or the file was already taken.
int UploadForm::take_file() {
  if (spool_fd_ < 0) return -1;
  if (::lseek(spool_fd_, 0, SEEK_SET) < 0) throw_os_error(errno, "upload");
  const int fd = spool_fd_;
  spool_fd_ = -1;
  return fd;
}

}  // namespace qel::multipart
