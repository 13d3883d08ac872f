// Streaming reading of a "multipart/form-data" request body (RFC 7578): the
// body arrives in pieces of any size, and each part's content is handed on
// as it comes, never held whole.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::multipart {

// The body is no well-formed form: a part without a usable
// Content-Disposition, headers that never end, a body that ends before its
// closing boundary, or one past the parser's bounds (boundary length, number
// of parts).
class FormError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The boundary of a "multipart/form-data" Content-Type value (quotes
// removed); nothing for any other type. A form type that names no boundary,
// or an empty one, announces a body that cannot be read: FormError.
std::optional<std::string> form_boundary(std::string_view content_type);

// What a part's Content-Disposition says of it.
struct PartHead {
  std::string name;
  std::string filename;  // empty: the part is a text field, not a file
};

// Reads "form-data; name=...; filename=..." (quoted or bare values, RFC 2231
// "name*=charset''%xx" forms); throws FormError when the disposition is not
// form-data or names no field.
PartHead parse_disposition(std::string_view value);

class Parser {
 public:
  struct Events {
    std::function<void(const PartHead&)> begin;
    std::function<void(const unsigned char*, std::size_t)> data;  // content, piece by piece
    std::function<void()> end;
  };

  // Throws FormError when the boundary is longer than RFC 2046 allows.
  Parser(std::string_view boundary, Events events);
  // The next piece of the body. Anything after the closing boundary is
  // ignored.
  void feed(std::span<const unsigned char> piece);
  // The body has ended: throws FormError unless the closing boundary came.
  void finish() const;
  bool complete() const { return state_ == State::Done; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Content, Done };
  bool step();  // false: more bytes are needed

  std::string delimiter_;  // CRLF "--" boundary
  Events events_;
  State state_ = State::Preamble;
  std::string pending_;  // bytes not yet handed on
  std::size_t parts_ = 0;
};

// The form of an upload: one file field whose first file goes to a spool
// file (anonymous, in a given folder: it vanishes with its descriptor),
// further files discarded, and the text fields kept up to a byte limit.
class UploadForm {
 public:
  UploadForm(std::string_view boundary, std::string file_field, std::string spool_folder,
             std::size_t field_limit);
  ~UploadForm();
  UploadForm(const UploadForm&) = delete;
  UploadForm& operator=(const UploadForm&) = delete;

  void feed(std::span<const unsigned char> piece) { parser_.feed(piece); }
  void finish() const { parser_.finish(); }

  // The text fields in the order they came (a name may repeat).
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool has_file() const { return file_seen_; }
  std::uint64_t file_size() const { return file_size_; }
  // Hands the spooled file over, positioned at its start; -1 when there is
  // none. The caller closes it.
  int take_file();

 private:
  enum class Target { Field, Spool, Discard };
  void begin(const PartHead& head);
  void data(const unsigned char* p, std::size_t n);

  std::string file_field_;
  std::string spool_folder_;
  std::size_t field_limit_;
  std::size_t field_bytes_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;
  int spool_fd_ = -1;
  bool file_seen_ = false;
  std::uint64_t file_size_ = 0;
  Target target_ = Target::Discard;
  Parser parser_;
};

// An anonymous file in `folder` for reading and writing: it has no name, so
// it is gone once its last descriptor closes, whatever ends the process.
int anonymous_file(const std::string& folder);

}  // namespace qel::multipart
