/*
 * Tests the connector helpers that turn base URL, header and cookie option strings into an
 * endpoint plus ordered header and cookie maps. The info connector resolves its route against the
 * base URL and keeps that route across later assign_* calls. The sender joins its route as plain
 * text. Cookie parsing also derives the Cookie and X-XSRFToken headers, and the cases pin which of
 * the header string and the cookie string wins and where each entry lands.
 */
#include <gtest/gtest.h>

#include "qelnative/connector.hpp"

using namespace qel::connector;
using qel::pairstr::InvalidItem;
using qel::pairstr::OrderedPairs;

namespace {
// Expected endpoint when the base has no path: the route name that info passes, followed by
// "/info/serverapp".
constexpr const char* kInfo = "http://127.0.0.1:8888/qel-plyx/info/serverapp";

// Every info connector here uses the route name "qel-plyx", so all expected endpoints contain that
// segment.
ConnectorState info(std::string_view base, std::string_view header, std::string_view cookie) {
  return make_info_connector("qel-plyx", base, header, cookie);
}
}  // namespace

TEST(InfoConnector, BuildsFromOptionStrings) {
  struct Case {
    const char* base;
    const char* header;
    const char* cookie;
    const char* endpoint;
    OrderedPairs headers;
    OrderedPairs cookies;
  };
  // Cookie values holding "=" come back quoted, as the pair parser quotes them. That quoted form
  // feeds both the Cookie header text and the X-XSRFToken value, for example "_xsrf=x=1" gives the
  // token "\"x=1\"".
  const Case cases[] = {
      {"http://127.0.0.1:8888", "Host=127.0.0.1:8888;", "", kInfo,
       {{"Host", "127.0.0.1:8888"}}, {}},
      {"http://h:1/base/", "", "", "http://h:1/base/qel-plyx/info/serverapp", {}, {}},
      // the resolution drops a last segment without "/", the merge puts it back
      {"http://h:1/user", "", "", "http://h:1/user/qel-plyx/info/serverapp", {}, {}},
      {"http://h", "A=1", "_xsrf=x=1; s=2", "http://h/qel-plyx/info/serverapp",
       {{"A", "1"}, {"Cookie", "_xsrf=\"x=1\"; s=2"}, {"X-XSRFToken", "\"x=1\""}},
       {{"_xsrf", "\"x=1\""}, {"s", "2"}}},
      // an empty "_xsrf" gives no X-XSRFToken
      {"http://h", "", "_xsrf=; s=2", "http://h/qel-plyx/info/serverapp",
       {{"Cookie", "_xsrf=; s=2"}}, {{"_xsrf", ""}, {"s", "2"}}},
      // the cookie rule settles the derived headers last, from the cookies alone
      {"http://h", "Cookie=c=9; X-XSRFToken=t; B=2", "", "http://h/qel-plyx/info/serverapp",
       {{"B", "2"}}, {}},
      {"http://h", "Cookie=mine; B=2", "k=v", "http://h/qel-plyx/info/serverapp",
       {{"B", "2"}, {"Cookie", "k=v"}}, {{"k", "v"}}},
  };
  for (const auto& c : cases) {
    const auto s = info(c.base, c.header, c.cookie);
    EXPECT_EQ(s.base_url, c.base);
    EXPECT_EQ(s.endpoint, c.endpoint) << c.base;
    EXPECT_EQ(s.headers, c.headers) << c.header << " / " << c.cookie;
    EXPECT_EQ(s.cookies, c.cookies) << c.cookie;
  }
}

TEST(InfoConnector, HeaderRuleKeepsCookieDerivedHeadersUnlessSet) {
  struct Case {
    const char* header;
    OrderedPairs headers;
  };
  const Case cases[] = {
      {"", {{"Cookie", "_xsrf=t; a=1"}, {"X-XSRFToken", "t"}}},
      {"H=1", {{"H", "1"}, {"Cookie", "_xsrf=t; a=1"}, {"X-XSRFToken", "t"}}},
      {"X-XSRFToken=mine; H=1", {{"X-XSRFToken", "mine"}, {"H", "1"}, {"Cookie", "_xsrf=t; a=1"}}},
  };
  for (const auto& c : cases) {
    // Each case starts from a connector with an Old header and an _xsrf cookie. assign_header
    // replaces Old entirely, then adds Cookie and X-XSRFToken after the new items unless the
    // header string already named them.
    auto s = info("http://h", "Old=1", "_xsrf=t; a=1");
    assign_header(s, c.header);
    EXPECT_EQ(s.headers, c.headers) << c.header;
  }
}

TEST(InfoConnector, EmptyCookieRemovesDerivedHeadersEvenFromHeaderString) {
  // An empty cookie string clears the cookie map and drops both derived headers, including the
  // ones the header string set.
  auto s = info("http://h", "", "a=1");
  assign_header(s, "Cookie=set-by-header; X-XSRFToken=t; H=1");
  assign_cookie(s, "");
  EXPECT_EQ(s.headers, (OrderedPairs{{"H", "1"}}));
  EXPECT_TRUE(s.cookies.empty());
}

TEST(InfoConnector, FailedAssignmentsKeepWhatWasParsedBefore) {
  // A parse error partway through leaves the items before the bad one applied; the earlier state
  // is not restored.
  auto s = info("http://h", "H=1", "_xsrf=t");
  EXPECT_THROW(assign_header(s, "A=1; broken; B=2"), InvalidItem);
  EXPECT_EQ(s.headers, (OrderedPairs{{"A", "1"}}));  // kept cookie headers are lost

  s = info("http://h", "H=1", "_xsrf=t");
  // After a failed cookie assignment the cookies parsed so far stay. The headers keep only the
  // header-string item, without any derived Cookie or X-XSRFToken.
  EXPECT_THROW(assign_cookie(s, "_xsrf=u; broken"), InvalidItem);
  EXPECT_EQ(s.cookies, (OrderedPairs{{"_xsrf", "u"}}));
  EXPECT_EQ(s.headers, (OrderedPairs{{"H", "1"}}));

  // Construction throws the same error when the initial cookie string has an item without "=".
  EXPECT_THROW(info("http://h", "", "nope"), InvalidItem);
}

TEST(InfoConnector, BaseUrlAssignmentOnlyPrefixesNewPaths) {
  // The endpoint's path comes from the first base URL. Later base URLs replace the scheme and
  // host, and a path in a new base is put in front only when the endpoint does not already start
  // with it, as "/lab/" shows.
  auto s = info("http://h:1/user/", "", "");
  assign_base_url(s, "https://o:2");
  EXPECT_EQ(s.endpoint, "https://o:2/user/qel-plyx/info/serverapp");
  EXPECT_EQ(s.base_url, "https://o:2");
  assign_base_url(s, "https://o:2/user");
  EXPECT_EQ(s.endpoint, "https://o:2/user/qel-plyx/info/serverapp");
  assign_base_url(s, "http://p/lab/");
  EXPECT_EQ(s.endpoint, "http://p/lab/user/qel-plyx/info/serverapp");
}

// Unlike the info connector, the sender builds its endpoint by joining text after trimming
// trailing slashes, so even a base that is no URL passes through.
TEST(Sender, BuildsDagRouteAndHeaders) {
  struct Case {
    const char* base;
    const char* header;
    const char* cookie;
    const char* endpoint;
    OrderedPairs headers;
  };
  // Here the derived headers come first, X-XSRFToken and then Cookie, followed by the
  // header-string items. A Cookie or X-XSRFToken given in the header string replaces the derived
  // value in place.
  const Case cases[] = {
      {"http://127.0.0.1:8888", "Host=127.0.0.1:8888;", "",
       "http://127.0.0.1:8888/qel-plyx/dag/kernels/K", {{"Host", "127.0.0.1:8888"}}},
      // every trailing "/" goes, a path prefix stays, no URL resolution
      {"http://h/a%40b///", "", "", "http://h/a%40b/qel-plyx/dag/kernels/K", {}},
      {"not a url", "", "", "not a url/qel-plyx/dag/kernels/K", {}},
      {"http://h", "Host=h", "_xsrf=x=1; t=2", "http://h/qel-plyx/dag/kernels/K",
       {{"X-XSRFToken", "\"x=1\""}, {"Cookie", "_xsrf=\"x=1\"; t=2"}, {"Host", "h"}}},
      // the header string wins and the header keeps its place
      {"http://h", "Cookie=mine; X-XSRFToken=tok", "_xsrf=x; t=2",
       "http://h/qel-plyx/dag/kernels/K", {{"X-XSRFToken", "tok"}, {"Cookie", "mine"}}},
      {"http://h", "", "t=2", "http://h/qel-plyx/dag/kernels/K", {{"Cookie", "t=2"}}},
  };
  for (const auto& c : cases) {
    const auto s = make_sender(c.base, c.header, c.cookie, "K");
    EXPECT_EQ(s.endpoint, c.endpoint) << c.base;
    EXPECT_EQ(s.headers, c.headers) << c.header << " / " << c.cookie;
  }
  // Either option string with an item lacking "=" makes construction throw.
  EXPECT_THROW(make_sender("http://h", "bad", "", "K"), InvalidItem);
  EXPECT_THROW(make_sender("http://h", "", "bad", "K"), InvalidItem);
}
