/*
 * Table tests for the url helpers. quote percent-encodes bytes outside the unreserved set while
 * keeping '/'. url_path_join joins pieces with one slash at each seam. urlsplit returns the five
 * parts of a URL. urljoin resolves a reference against a base. rebase_endpoint moves an endpoint
 * onto a new base URL while keeping its path.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "qelnative/url.hpp"

// Letters, digits, "-._~" and "/" stay as they are. Every other byte, including each byte of a
// multibyte UTF-8 character, becomes %XX in upper-case hex.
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

// Any run of slashes where two pieces meet collapses to one, and empty pieces add nothing. The
// first piece's leading slash and the last piece's trailing slash are kept.
TEST(UrlPathJoin, SingleSlashAtJoinsAndKeepsOuterSlashes) {
  struct Case {
    std::initializer_list<std::string_view> pieces;
    const char* out;
  };
  const Case cases[] = {
      {{"qel-plyx", "info", "serverapp"}, "qel-plyx/info/serverapp"},
      {{"/a/", "/b/", "c/"}, "/a/b/c/"},
      {{"a//", "//b"}, "a/b"},
      {{"/", ""}, "/"},
      {{"/", "/"}, "/"},
      {{"", "", ""}, ""},
      {{"x"}, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(qel::url::url_path_join(c.pieces), c.out) << c.out;
}

// A netloc appears only after "//", and the fragment is cut off before the query, so "#f?x" is all
// fragment. The scheme is lower-cased. Without a leading letter there is no scheme and the whole
// string is the path.
TEST(UrlSplit, FiveComponents) {
  struct Case {
    const char* in;
    qel::url::SplitUrl out;
  };
  const Case cases[] = {
      {"http://u:p@h:1/a/b?q#f", {"http", "u:p@h:1", "/a/b", "q", "f"}},
      {"//h/p", {"", "h", "/p", "", ""}},
      {"/p?q", {"", "", "/p", "q", ""}},
      {"http://h#f?x", {"http", "h", "", "", "f?x"}},
      {"  \x01HTTP://h/p", {"http", "h", "/p", "", ""}},  // leading controls dropped
      {"mailto:a@b", {"mailto", "", "a@b", "", ""}},
      {"1http://h/p", {"", "", "1http://h/p", "", ""}},  // a scheme starts with a letter
      {"http:p", {"http", "", "p", "", ""}},
      {"ht\ttp://h/a\nb", {"http", "h", "/ab", "", ""}},  // tab, CR, LF removed anywhere
  };
  for (const auto& c : cases) {
    const auto s = qel::url::urlsplit(c.in);
    EXPECT_EQ(s.scheme, c.out.scheme) << c.in;
    EXPECT_EQ(s.netloc, c.out.netloc) << c.in;
    EXPECT_EQ(s.path, c.out.path) << c.in;
    EXPECT_EQ(s.query, c.out.query) << c.in;
    EXPECT_EQ(s.fragment, c.out.fragment) << c.in;
  }
}

// Expected values are what Python's urllib.parse.urljoin gives.
TEST(UrlJoin, ResolvesLikePython) {
  struct Case {
    const char* base;
    const char* ref;
    const char* out;
  };
  // Worth noting: a base without a trailing slash loses its last segment; ".." beyond the root
  // stops at "/"; an empty reference returns the base; a non-hierarchical base such as mailto or
  // tel returns the reference unchanged; "c:d" counts as a scheme; and the host keeps its case
  // while the scheme is lower-cased.
  const Case cases[] = {
      {"http://127.0.0.1:8888", "qel-plyx/info/serverapp",
       "http://127.0.0.1:8888/qel-plyx/info/serverapp"},
      {"http://h/base/", "qel-plyx/info/serverapp", "http://h/base/qel-plyx/info/serverapp"},
      {"http://h/base", "qel-plyx/info/serverapp", "http://h/qel-plyx/info/serverapp"},
      {"http://h/a/b?q=1#f", "/x/y", "http://h/x/y"},
      {"http://h/a/b", "../c", "http://h/c"},
      {"http://h/a/b/", "./", "http://h/a/b/"},
      {"http://h/a/b", "..", "http://h/"},
      {"http://h/a;p?q", "g;x", "http://h/g;x"},
      {"http://h/a/b;p", "c", "http://h/a/c"},
      {"http://h/a", "", "http://h/a"},
      {"", "x", "x"},
      {"http://h/a", "https://o/p", "https://o/p"},
      {"http://h/a", "//o/p", "http://o/p"},
      {"http://h/a?q", "?r", "http://h/a?r"},
      {"http://h/a?q", "#f", "http://h/a?q#f"},
      {"mailto:x", "y", "y"},
      {"tel:123", "x", "x"},
      {"HTTP://H/a/", "b", "http://H/a/b"},
      {"  http://h/a/", "b", "http://h/a/b"},
      {"http://h/a//b/", "c", "http://h/a/b/c"},
      {"http://h/a/b", "../../../c", "http://h/c"},
      {"not a url", "qel-plyx/info/serverapp", "qel-plyx/info/serverapp"},
      {"http://h", "a/../b", "http://h/b"},
      {"h\tt\ntp://x/a/", "b", "http://x/a/b"},
      {"http://h/x", "c:d", "c:d"},
      {"http://h/\xc3\xa9/", "\xc3\xbc", "http://h/\xc3\xa9/\xc3\xbc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qel::url::urljoin(c.base, c.ref), c.out) << c.base << " + " << c.ref;
}

// The scheme and authority come from the base URL. The base path is put in front of the endpoint's
// path unless that path already begins with it. The base's query and fragment are dropped, and an
// empty base leaves a root-relative path.
TEST(RebaseEndpoint, KeepsPathAndPrefixesNewBasePaths) {
  struct Case {
    const char* endpoint;
    const char* base_url;
    const char* out;
  };
  const char* info = "http://127.0.0.1:8888/qel-plyx/info/serverapp";
  // Percent escapes in the endpoint path, such as %40, must pass through without being encoded
  // again.
  const Case cases[] = {
      {info, "http://h:9/", "http://h:9/qel-plyx/info/serverapp"},
      {info, "https://o/", "https://o/qel-plyx/info/serverapp"},
      {info, "http://h:9/user/x/", "http://h:9/user/x/qel-plyx/info/serverapp"},
      {info, "http://h:9/user", "http://h:9/user/qel-plyx/info/serverapp"},
      // a base path already in the endpoint's path changes nothing but the authority
      {"http://h/user/qel-plyx/info/serverapp", "http://o/user",
       "http://o/user/qel-plyx/info/serverapp"},
      // an earlier base path is never removed
      {"http://h/user/qel-plyx/info/serverapp", "http://o/other/",
       "http://o/other/user/qel-plyx/info/serverapp"},
      // query and fragment of the base URL do not reach the endpoint
      {"http://h/user/qel-plyx/info/serverapp", "http://o?x=1#f",
       "http://o/user/qel-plyx/info/serverapp"},
      {"http://h/a%40b/qel-plyx/dag/kernels/k", "https://o:1",
       "https://o:1/a%40b/qel-plyx/dag/kernels/k"},
      {info, "/p/", "/p/qel-plyx/info/serverapp"},
      {info, "", "/qel-plyx/info/serverapp"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qel::url::rebase_endpoint(c.endpoint, c.base_url), c.out) << c.base_url;
}
