// The events of a YAML text, one after the other, from libyaml's parser
// (which keeps its own stacks and does not recurse). Each event's texts
// stay valid until the next call of `next`.
#pragma once
#include <cstddef>
#include <memory>
#include <string_view>

namespace qel::yamlevents {

enum class Kind {
  StreamStart,
  StreamEnd,
  DocumentStart,
  DocumentEnd,
  SequenceStart,
  SequenceEnd,
  MappingStart,
  MappingEnd,
  Scalar,
  Alias,
};

struct Event {
  Kind kind = Kind::StreamEnd;
  std::string_view anchor;  // the anchor defined here, or that an alias names; empty: none
  std::string_view tag;     // empty: none written
  std::string_view value;   // a scalar's text
  bool plain = false;       // a scalar written plain (no quotes, no block style)
  bool plain_implicit = false;  // an untagged plain scalar, whose type its text decides
  std::size_t line = 0;     // 1-based, where the event starts
  std::size_t column = 0;
};

class Reader {
 public:
  // `text` (UTF-8) must outlive the reader.
  explicit Reader(std::string_view text);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next event; false at a syntax error (the text's own loader reports
  // it), when out of memory, or after the stream's end.
  bool next(Event& event);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qel::yamlevents
