#include <gtest/gtest.h>

#include "qelnative/url.hpp"

TEST(UrlQuote, KeepsUnreservedAndEncodesTheRest) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"My Notebook-diskcache.tar.gz", "My%20Notebook-diskcache.tar.gz"},
      {"a/b_c.d-e~f", "a/b_c.d-e~f"},
      {"", ""},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},  // UTF-8 bytes, upper-case hex
      {"x;y=\"z\"", "x%3By%3D%22z%22"},
  };
  for (const auto& c : cases) EXPECT_EQ(qel::url::quote(c.in), c.out) << c.in;
}
