// How deep a YAML document nests, measured before anything recursive reads
// it. A loader that composes nodes recursively (libyaml's composer in
// PyYAML's C loader among them) overflows the C stack on a few kilobytes of
// "[[[[..." and takes the whole process with it; this walk reads the
// parser's events one after the other with no recursion of its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel::yamlnesting {

// Deepest nesting of sequences and mappings that the import reads.
// Compiled pipelines nest about ten levels deep.
constexpr std::size_t kMaxDepth = 1000;

struct Nesting {
  // Deepest nesting of collections that composing the first document
  // reaches; an alias counts as the node it repeats, at the alias's place.
  // Counting stops once it passes the limit given to `measure`.
  std::size_t depth = 0;
  // Whether the walk stopped at `depth` beyond the limit.
  bool too_deep = false;
  // An alias inside the very node that its anchor names: walking the
  // composed data never ends.
  bool self_reference = false;
  // Nodes (scalars and collections) as written, and as composed with every
  // alias replaced by the node it repeats (saturating).
  std::uint64_t written_nodes = 0;
  std::uint64_t composed_nodes = 0;
  // Where the walk stopped: 1-based line and column of the event that went
  // too deep or referred to itself.
  std::size_t line = 0;
  std::size_t column = 0;
};

// Reads the events of `text` (UTF-8) up to the end of the stream, the first
// syntax error (left to the loader to report), or the first event that
// nests deeper than `max_depth` or refers to its own enclosing node.
// Nothing is built; memory stays in proportion to the nesting reached.
Nesting measure(std::string_view text, std::size_t max_depth = kMaxDepth);

}  // namespace qel::yamlnesting
