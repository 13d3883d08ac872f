#include <gtest/gtest.h>

#include "qelnative/pairstr.hpp"

using qel::pairstr::InvalidItem;
using qel::pairstr::OrderedPairs;

TEST(PairString, ParsesItems) {
  struct Case {
    const char* text;
    OrderedPairs out;
  };
  const Case cases[] = {
      {"Host=127.0.0.1:8888;", {{"Host", "127.0.0.1:8888"}}},
      {"", {}},
      {" ; ;", {}},
      // only blanks are trimmed, and only at the item's ends
      {" a = b ;; c=d ; ", {{"a ", " b"}, {"c", "d"}}},
      {"\ta=b\n", {{"\ta", "b\n"}}},
      // a value holding "=" is quoted, even when it is quoted already
      {"a=x=y", {{"a", "\"x=y\""}}},
      {"a=\"x=y\"", {{"a", "\"\"x=y\"\""}}},
      {"a=\"x\"", {{"a", "\"x\""}}},
      // a repeated name keeps its first place with the last value
      {"a=1;b=2;a=3", {{"a", "3"}, {"b", "2"}}},
      {"=v;n=", {{"", "v"}, {"n", ""}}},
      {"_xsrf=2|ab|cd|1; token=t", {{"_xsrf", "2|ab|cd|1"}, {"token", "t"}}},
  };
  for (const auto& c : cases) {
    OrderedPairs got;
    qel::pairstr::parse_into(c.text, got);
    EXPECT_EQ(got, c.out) << '"' << c.text << '"';
  }
}

TEST(PairString, ItemWithoutEqualsStopsTheParseKeepingEarlierPairs) {
  for (const char* text : {"a=1;bad;c=2", "a=1; b c ", "a=1;;x"}) {
    OrderedPairs got{{"kept", "1"}};
    EXPECT_THROW(qel::pairstr::parse_into(text, got), InvalidItem) << text;
    EXPECT_EQ(got, (OrderedPairs{{"kept", "1"}, {"a", "1"}})) << text;
  }
  // the error is an invalid-value error (ValueError on the Python side)
  OrderedPairs got;
  EXPECT_THROW(qel::pairstr::parse_into("x", got), std::invalid_argument);
}

TEST(PairString, ParsingIntoAMapKeepsPlacesOfPresentNames) {
  OrderedPairs map{{"X-XSRFToken", "t"}, {"Cookie", "c=1"}};
  qel::pairstr::parse_into("Host=h;Cookie=mine", map);
  EXPECT_EQ(map, (OrderedPairs{{"X-XSRFToken", "t"}, {"Cookie", "mine"}, {"Host", "h"}}));
}

TEST(PairText, JoinsInMapOrder) {
  EXPECT_EQ(qel::pairstr::pair_text({}), "");
  EXPECT_EQ(qel::pairstr::pair_text({{"a", "1"}}), "a=1");
  EXPECT_EQ(qel::pairstr::pair_text({{"b", "2"}, {"a", "\"x=y\""}, {"", ""}}), "b=2; a=\"x=y\"; =");
}

TEST(OrderedPairsMap, RemovedNameComesBackLast) {
  OrderedPairs map{{"a", "1"}, {"b", "2"}};
  map.set("a", "3");
  EXPECT_EQ(map, (OrderedPairs{{"a", "3"}, {"b", "2"}}));
  map.erase("a");
  map.erase("missing");
  map.set("a", "4");
  EXPECT_EQ(map, (OrderedPairs{{"b", "2"}, {"a", "4"}}));
}
