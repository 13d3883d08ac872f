/*
 * Wraps a libyaml parser over an in-memory string and hands out its events one at a time as Event
 * values. The text fields of an Event are views into libyaml's current event. next frees that
 * event before parsing the following one, and the destructor frees the last, so the views last
 * only until the next call. The parser reads the input where it lies, so the text must outlive the
 * Reader.
 */
#include "qelnative/yamlevents.hpp"

#include <yaml.h>

namespace qel::yamlevents {
namespace {

std::string_view text_of(const yaml_char_t* text) {
  // An absent anchor or tag comes as null and becomes an empty view.
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

}  // namespace

struct Reader::State {
  yaml_parser_t parser{};
  yaml_event_t event{};
  bool ready = false;
  bool holding = false;  // `event` holds memory of the parser's
  bool ended = false;
};

Reader::Reader(std::string_view text) : state_(new State) {
  // If setup fails, ready stays false and next returns false at once.
  state_->ready = yaml_parser_initialize(&state_->parser) != 0;
  if (state_->ready) {
    yaml_parser_set_input_string(&state_->parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
}

Reader::~Reader() {
  if (state_->holding) yaml_event_delete(&state_->event);
  if (state_->ready) yaml_parser_delete(&state_->parser);
}

bool Reader::next(Event& out) {
  State& s = *state_;
  if (s.holding) {
    yaml_event_delete(&s.event);
    s.holding = false;
  }
  // False after the stream's end and on a parse error alike.
  if (!s.ready || s.ended || yaml_parser_parse(&s.parser, &s.event) == 0) return false;
  s.holding = true;
  const yaml_event_t& e = s.event;
  out = Event{};
  // libyaml counts marks from 0; these become 1-based.
  out.line = e.start_mark.line + 1;
  out.column = e.start_mark.column + 1;
  switch (e.type) {
    case YAML_STREAM_START_EVENT:
      out.kind = Kind::StreamStart;
      break;
    // YAML_NO_EVENT is treated as the end, so the next call returns false.
    case YAML_NO_EVENT:
    case YAML_STREAM_END_EVENT:
      out.kind = Kind::StreamEnd;
      s.ended = true;
      break;
    case YAML_DOCUMENT_START_EVENT:
      out.kind = Kind::DocumentStart;
      break;
    case YAML_DOCUMENT_END_EVENT:
      out.kind = Kind::DocumentEnd;
      break;
    case YAML_SEQUENCE_START_EVENT:
      out.kind = Kind::SequenceStart;
      out.anchor = text_of(e.data.sequence_start.anchor);
      out.tag = text_of(e.data.sequence_start.tag);
      break;
    case YAML_SEQUENCE_END_EVENT:
      out.kind = Kind::SequenceEnd;
      break;
    case YAML_MAPPING_START_EVENT:
      out.kind = Kind::MappingStart;
      out.anchor = text_of(e.data.mapping_start.anchor);
      out.tag = text_of(e.data.mapping_start.tag);
      break;
    case YAML_MAPPING_END_EVENT:
      out.kind = Kind::MappingEnd;
      break;
    case YAML_SCALAR_EVENT:
      out.kind = Kind::Scalar;
      out.anchor = text_of(e.data.scalar.anchor);
      out.tag = text_of(e.data.scalar.tag);
      // Uses the given length rather than a terminator.
      out.value = std::string_view(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
      out.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
      out.plain_implicit = e.data.scalar.plain_implicit != 0;
      break;
    case YAML_ALIAS_EVENT:
      out.kind = Kind::Alias;
      out.anchor = text_of(e.data.alias.anchor);
      break;
  }
  return true;
}

}  // namespace qel::yamlevents
