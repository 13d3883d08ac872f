#include "qelnative/yamlnesting.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "qelnative/yamlevents.hpp"

namespace qel::yamlnesting {
namespace {

using qel::yamlevents::Event;
using qel::yamlevents::Kind;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What an anchor stands for, once its node is complete.
struct Anchored {
  std::size_t height = 0;   // collections from the node down to its deepest point
  std::uint64_t nodes = 0;  // composed nodes of the node, aliases expanded
};

// A collection whose end has not come yet.
struct Open {
  std::string anchor;       // empty: none
  std::size_t deepest = 0;  // deepest depth reached inside it
  std::uint64_t nodes_before = 0;
};

}  // namespace

Nesting measure(std::string_view text, std::size_t max_depth) {
  Nesting result;
  qel::yamlevents::Reader reader(text);
  std::vector<Open> open;
  std::unordered_map<std::string, Anchored> anchors;
  std::unordered_map<std::string, std::size_t> open_anchors;  // name -> open collections that carry it
  Event e;

  auto stop_at = [&](const Event& at) {
    result.line = at.line;
    result.column = at.column;
  };
  // The depth `depth` is reached here: by a collection that starts, or by
  // an alias that repeats a collection.
  auto reach = [&](std::size_t depth) {
    result.depth = std::max(result.depth, depth);
    if (!open.empty()) open.back().deepest = std::max(open.back().deepest, depth);
  };
  auto count = [&](std::uint64_t nodes) { result.composed_nodes = saturating_add(result.composed_nodes, nodes); };

  // A syntax error ends the walk: the loader reports it.
  while (reader.next(e)) {
    switch (e.kind) {
      case Kind::StreamEnd:
        return result;
      case Kind::DocumentStart:
        anchors.clear();  // anchors are local to their document
        break;
      case Kind::SequenceStart:
      case Kind::MappingStart: {
        ++result.written_nodes;
        count(1);
        const std::size_t depth = open.size() + 1;
        reach(depth);
        Open entry{std::string(e.anchor), depth, result.composed_nodes - 1};
        if (!entry.anchor.empty()) ++open_anchors[entry.anchor];
        open.push_back(std::move(entry));
        if (depth > max_depth) {
          result.too_deep = true;
          stop_at(e);
          return result;
        }
        break;
      }
      case Kind::SequenceEnd:
      case Kind::MappingEnd: {
        if (open.empty()) break;  // the parser pairs them; never empty here
        Open closed = std::move(open.back());
        open.pop_back();
        const std::size_t parent_depth = open.size();
        if (!open.empty()) open.back().deepest = std::max(open.back().deepest, closed.deepest);
        if (!closed.anchor.empty()) {
          if (--open_anchors[closed.anchor] == 0) open_anchors.erase(closed.anchor);
          anchors[closed.anchor] =
              Anchored{closed.deepest - parent_depth, result.composed_nodes - closed.nodes_before};
        }
        break;
      }
      case Kind::Scalar:
        ++result.written_nodes;
        count(1);
        reach(open.size());
        if (!e.anchor.empty()) anchors[std::string(e.anchor)] = Anchored{0, 1};
        break;
      case Kind::Alias: {
        ++result.written_nodes;
        const std::string name(e.anchor);
        if (open_anchors.count(name) != 0) {
          result.self_reference = true;
          stop_at(e);
          return result;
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
          stop_at(e);
          return result;
        }
        break;
      }
      default:
        break;
    }
  }
  return result;
}

}  // namespace qel::yamlnesting
