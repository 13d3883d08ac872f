/*
 * Checks the archive member name splitter and the link target check used when unpacking a bundle.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelnative/extract.hpp"

namespace {

using qel::bundle::member_components;
using qel::bundle::RefusedMember;
using qel::bundle::target_stays_inside;
using V = std::vector<std::string>;

TEST(MemberNames, KeepRelativeNamesAndRefuseEscapes) {
  // Empty and "." components are dropped. Any ".." component, absolute path, drive prefix or NUL
  // byte throws RefusedMember, while names that merely contain dots pass.
  EXPECT_EQ(member_components("component-1/a/b"), (V{"component-1", "a", "b"}));
  EXPECT_EQ(member_components("./component-1//a/./b/"), (V{"component-1", "a", "b"}));
  EXPECT_EQ(member_components("./"), V{});
  EXPECT_EQ(member_components("a..b/..c"), (V{"a..b", "..c"}));
  for (const char* bad : {"/etc/passwd", "a/../b", "..", "../x", "C:/x", "c:x"}) {
    EXPECT_THROW(member_components(bad), RefusedMember) << bad;
  }
  EXPECT_THROW(member_components(std::string("a\0b", 3)), RefusedMember);
}

TEST(LinkTargets, StayInsideByText) {
  struct Case {
    V dir;
    const char* target;
    bool inside;
  };
  // The target is resolved as text against the member's folder components. It stays inside as long
  // as ".." never climbs above the top, so {"c"} with ".." is fine but "../.." is not; absolute
  // and empty targets fail.
  const Case cases[] = {
      {{"c", "a"}, "../b", true},      {{"c"}, "..", true},         {{"c"}, "../..", false},
      {{}, "x", true},                 {{}, "../x", false},         {{"c"}, "/etc", false},
      {{"c"}, "a/../../..", false},    {{"c"}, "./a/./b", true},    {{"c"}, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(target_stays_inside(c.dir, c.target), c.inside) << c.target;
}

}  // namespace
