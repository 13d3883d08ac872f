#include <gtest/gtest.h>

#include <string>

#include "qelnative/yamlnesting.hpp"

namespace yn = qel::yamlnesting;

namespace {

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// `levels` nested sequences or mappings, in flow or block style.
std::string flow_sequences(std::size_t levels) { return repeat("[", levels) + repeat("]", levels); }
std::string flow_mappings(std::size_t levels) { return repeat("{a: ", levels) + "1" + repeat("}", levels); }
std::string block_sequences(std::size_t levels) { return repeat("- ", levels) + "x\n"; }
std::string block_mappings(std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += std::string(i, ' ') + "k:\n";
  return out + std::string(levels, ' ') + "v\n";
}

}  // namespace

TEST(YamlNesting, CountsCollectionsInEveryStyle) {
  struct Case {
    std::string text;
    std::size_t depth;
  };
  const Case cases[] = {
      {"", 0},
      {"plain scalar\n", 0},
      {"a: 1\n", 1},
      {"spec: [[[]]]\n", 4},
      {flow_sequences(7), 7},
      {flow_mappings(7), 7},
      {block_sequences(7), 7},
      {block_mappings(7), 7},
      // a sequence at the indentation of its key is still one level down
      {"a:\n- b:\n  - c\n", 4},
      {"- a: [ {b: [1]} ]\n", 5},
      // brackets inside quoted and block scalars and comments are text
      {"a: \"[[[[\"\nb: '{{{{'\n", 1},
      {"a: |\n  [[[[ x[0]\n  {{\nb: c # [[[[ {{{{\n", 1},
      {"a: b[c[d\n", 1},
      {"# [[[[[[\na: 1\n", 1},
  };
  for (const auto& c : cases) {
    const yn::Nesting n = yn::measure(c.text);
    EXPECT_EQ(n.depth, c.depth) << c.text;
    EXPECT_FALSE(n.too_deep) << c.text;
    EXPECT_FALSE(n.self_reference) << c.text;
  }
}

TEST(YamlNesting, StopsPastTheLimitWhereverTheDocumentGoesTooDeep) {
  for (std::size_t levels : {std::size_t{1000}, std::size_t{1001}, std::size_t{10000}, std::size_t{100000}}) {
    for (const std::string& text : {flow_sequences(levels), flow_mappings(levels), block_sequences(levels),
                                    "spec:\n  x: " + flow_sequences(levels) + "\n"}) {
      const yn::Nesting n = yn::measure(text);
      const bool deep = text.rfind("spec", 0) == 0 ? levels + 2 > yn::kMaxDepth : levels > yn::kMaxDepth;
      EXPECT_EQ(n.too_deep, deep) << levels << " " << text.substr(0, 20);
      EXPECT_LE(n.depth, yn::kMaxDepth + 1);
    }
  }
  // block mappings take a line per level: fewer, but past the limit too
  EXPECT_TRUE(yn::measure(block_mappings(1200)).too_deep);
  EXPECT_FALSE(yn::measure(block_mappings(999)).too_deep);

  const yn::Nesting n = yn::measure("a: 1\nb: [[[[x]]]]\n", 3);
  EXPECT_TRUE(n.too_deep);
  EXPECT_EQ(n.depth, 4u);
  EXPECT_EQ(n.line, 2u);
  EXPECT_EQ(n.column, 6u);
}

TEST(YamlNesting, AnAliasCountsAsTheNodeItRepeats) {
  // 3 levels anchored, repeated 2 levels down: 2 + 3
  EXPECT_EQ(yn::measure("a: &x [[[1]]]\nb: [*x]\n").depth, 5u);
  // an alias of an alias of a deep node: each adds its own place
  const std::string chain = "a: &a " + flow_sequences(400) + "\nb: &b [[" + repeat("[", 300) + "*a" +
                            repeat("]", 300) + "]]\nc: [" + repeat("[", 300) + "*b" + repeat("]", 300) + "]\n";
  const yn::Nesting n = yn::measure(chain);
  EXPECT_TRUE(n.too_deep);  // 2 + 300 + (2 + 300 + 400): far past what the text shows
  EXPECT_EQ(n.line, 3u);
  // aliases of scalars add nothing; an unknown alias is left to the loader
  EXPECT_EQ(yn::measure("a: &s text\nb: [*s, *s]\nc: *nowhere\n").depth, 2u);
  // anchors belong to their document
  EXPECT_EQ(yn::measure("--- &a [[[1]]]\n--- [*a]\n").depth, 3u);
}

TEST(YamlNesting, AnAliasInsideItsOwnNodeIsRefused) {
  for (const char* text : {"a: &x [1, *x]\n", "&m {a: [{b: *m}]}\n", "- &s\n  - *s\n"}) {
    const yn::Nesting n = yn::measure(text);
    EXPECT_TRUE(n.self_reference) << text;
  }
  // a sibling may repeat it once it is complete
  EXPECT_FALSE(yn::measure("- &s [1]\n- *s\n").self_reference);
}

TEST(YamlNesting, ComposedNodesCountEveryRepetition) {
  const yn::Nesting plain = yn::measure("a: [1, 2]\n");
  EXPECT_EQ(plain.written_nodes, 5u);  // mapping, key, sequence, two items
  EXPECT_EQ(plain.composed_nodes, 5u);

  const yn::Nesting repeated = yn::measure("a: &p {n: 1}\nb: [*p, *p, *p]\n");
  EXPECT_EQ(repeated.written_nodes, 10u);
  EXPECT_EQ(repeated.composed_nodes, 1u + 1u + 3u + 1u + 1u + 3u * 3u);

  // "billion laughs": ten levels of ten aliases each grow past any memory,
  // counted without being walked
  std::string laughs = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 30; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    for (int j = 1; j < 10; ++j) laughs += ", " + prev;
    laughs += "]\n";
  }
  const yn::Nesting n = yn::measure(laughs);
  EXPECT_FALSE(n.too_deep);
  EXPECT_LT(n.written_nodes, 1000u);
  EXPECT_EQ(n.composed_nodes, UINT64_MAX);
}

TEST(YamlNesting, SyntaxErrorsEndTheWalkForTheLoaderToReport) {
  const yn::Nesting n = yn::measure("a: [[[1\n");
  EXPECT_FALSE(n.too_deep);
  EXPECT_EQ(n.depth, 4u);
  EXPECT_FALSE(yn::measure("a: b: c: [\n").too_deep);
}
