#include "qelnative/yamlnesting.hpp"

#include <yaml.h>

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace qel::yamlnesting {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What an anchor stands for, once its node is complete.
struct Anchored {
  std::size_t height = 0;      // collections from the node down to its deepest point
  std::uint64_t nodes = 0;     // composed nodes of the node, aliases expanded
};

// A collection whose end has not come yet.
struct Open {
  std::string anchor;          // empty: none
  std::size_t deepest = 0;     // deepest depth reached inside it
  std::uint64_t nodes_before = 0;
};

class Parser {
 public:
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event, or false at a syntax error (or when out of memory).
  bool next(yaml_event_t* event) { return ok_ && yaml_parser_parse(&parser_, event) != 0; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

class Event {
 public:
  yaml_event_t* get() { return &event_; }
  ~Event() { yaml_event_delete(&event_); }
  void reset() {
    yaml_event_delete(&event_);
    event_ = {};
  }

 private:
  yaml_event_t event_{};
};

std::string anchor_of(const yaml_char_t* anchor) {
  return anchor == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(anchor));
}

}  // namespace

Nesting measure(std::string_view text, std::size_t max_depth) {
  Nesting result;
  Parser parser(text);
  std::vector<Open> open;
  std::unordered_map<std::string, Anchored> anchors;
  std::unordered_map<std::string, std::size_t> open_anchors;  // name -> how many open collections carry it
  Event event;

  auto stop_at = [&](const yaml_mark_t& mark) {
    result.line = mark.line + 1;
    result.column = mark.column + 1;
  };
  // The depth `depth` is reached here: by a collection that starts, or by
  // an alias that repeats a collection.
  auto reach = [&](std::size_t depth) {
    result.depth = std::max(result.depth, depth);
    if (!open.empty()) open.back().deepest = std::max(open.back().deepest, depth);
  };
  auto count = [&](std::uint64_t nodes) { result.composed_nodes = saturating_add(result.composed_nodes, nodes); };

  for (;;) {
    event.reset();
    if (!parser.next(event.get())) break;  // the loader reports the syntax error
    const yaml_event_t& e = *event.get();
    bool done = false;
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
      case YAML_NO_EVENT:
        done = true;
        break;
      case YAML_DOCUMENT_START_EVENT:
        anchors.clear();  // anchors are local to their document
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const yaml_char_t* anchor =
            e.type == YAML_SEQUENCE_START_EVENT ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
        ++result.written_nodes;
        count(1);
        const std::size_t depth = open.size() + 1;
        reach(depth);
        Open entry{anchor_of(anchor), depth, result.composed_nodes - 1};
        if (!entry.anchor.empty()) ++open_anchors[entry.anchor];
        open.push_back(std::move(entry));
        if (depth > max_depth) {
          result.too_deep = true;
          stop_at(e.start_mark);
          done = true;
        }
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        if (open.empty()) break;  // the parser pairs them; never empty here
        Open closed = std::move(open.back());
        open.pop_back();
        const std::size_t parent_depth = open.size();
        if (!open.empty()) open.back().deepest = std::max(open.back().deepest, closed.deepest);
        if (!closed.anchor.empty()) {
          if (--open_anchors[closed.anchor] == 0) open_anchors.erase(closed.anchor);
          anchors[closed.anchor] = Anchored{closed.deepest - parent_depth, result.composed_nodes - closed.nodes_before};
        }
        break;
      }
      case YAML_SCALAR_EVENT:
        ++result.written_nodes;
        count(1);
        reach(open.size());
        if (e.data.scalar.anchor != nullptr) anchors[anchor_of(e.data.scalar.anchor)] = Anchored{0, 1};
        break;
      case YAML_ALIAS_EVENT: {
        ++result.written_nodes;
        const std::string name = anchor_of(e.data.alias.anchor);
        if (open_anchors.count(name) != 0) {
          result.self_reference = true;
          stop_at(e.start_mark);
          done = true;
          break;
        }
        auto found = anchors.find(name);
        if (found == anchors.end()) {
          count(1);  // an unknown alias: the loader refuses the document
          break;
        }
        count(found->second.nodes);
        const std::size_t depth = open.size() + found->second.height;
        reach(depth);
        if (depth > max_depth) {
          result.too_deep = true;
          stop_at(e.start_mark);
          done = true;
        }
        break;
      }
      default:
        break;
    }
    if (done) break;
  }
  return result;
}

}  // namespace qel::yamlnesting
