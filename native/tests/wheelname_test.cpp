/*
 * Tests is_wheel_filename, which accepts only a bare wheel base name. That means a name, a
 * version, an optional build tag starting with a digit, then python, abi and platform tags, ending
 * in lower-case ".whl". Dotted compound tags, epochs and local versions pass. Source archives,
 * anything starting with '-', anything carrying ';', spaces or a NUL, paths of either slash style,
 * and the empty string are refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "qelnative/wheelname.hpp"

TEST(WheelFilename, OnlyWheelBaseNamesAreAccepted) {
  struct Case {
    std::string name;
    bool wheel;
  };
  // The NUL case passes an explicit length of 32 so the string keeps both the NUL and the ".whl"
  // after it.
  const Case cases[] = {
      {"qel_plyx-1.2.0-cp39-cp39-win_amd64.whl", true},
      {"qel_plyx-1.2.0-py3-none-any.whl", true},
      {"qel_plyx-1.2.0-1-py3-none-any.whl", true},  // build tag
      {"qel_plyx-1.2.0-1abc-py3-none-any.whl", true},
      {"qel_plyx-1!1.2.0+local.1-py3-none-any.whl", true},
      {"qel_plyx-1.2-cp311-cp311-manylinux_2_17_x86_64.manylinux2014_x86_64.whl", true},
      {"qel_plyx-1.2.0-py2.py3-none-any.whl", true},
      // Source archives would be built, running their code.
      {"qel_plyx-1.2.0.tar.gz", false},
      {"qel_plyx-1.2.0.zip", false},
      // Read as an option or a requirement marker by the installer.
      {"-r.whl", false},
      {"--index-url=x-1-py3-none-any.whl", false},
      {"-qel_plyx-1.2.0-py3-none-any.whl", false},
      {"qel_plyx-1.2.0-py3-none-any.whl; python_version<'3'", false},
      {"qel_plyx-1.2.0-py3-none-any.whl;", false},
      {"qel_plyx-1.2.0-py3-none-any.whl ", false},
      {"qel_plyx-1.2.0-py3-none any.whl", false},
      // Parts missing, empty or malformed.
      {".whl", false},
      {"whl", false},
      {"x.whl", false},
      {"qel_plyx-1.2.0-none-any.whl", false},
      {"qel_plyx-1.2.0-1-2-py3-none-any.whl", false},
      {"qel_plyx--py3-none-any.whl", false},
      {"qel_plyx-1.2.0-py3-none-.whl", false},
      {"qel_plyx-1.2.0-x1-py3-none-any.whl", false},  // a build tag starts with a digit
      {"_qel-1.2.0-py3-none-any.whl", false},
      {"qel_plyx-.1-py3-none-any.whl", false},
      {"qel_plyx-1.2.0-py3-none-any.WHL", false},
      {"qel_plyx-1.2.0-py3-none-any.whl.tar.gz", false},
      // Never a path.
      {"dist/qel_plyx-1.2.0-py3-none-any.whl", false},
      {"..\\qel_plyx-1.2.0-py3-none-any.whl", false},
      {std::string("qel_plyx-1.2.0-py3-none-any\0.whl", 32), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qel::release::is_wheel_filename(c.name), c.wheel) << c.name;
}
