/*
 * Tests is_strictly_inside, which tells whether a path lies below a root folder without being the
 * root itself, against real folders made for each test. Each test gets its own folder under the
 * temporary directory, named from the process id and the test name, holding a root with
 * pipeline-k1 and a sibling named outside.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "qelnative/pathscope.hpp"

namespace stdfs = std::filesystem;

class PathScope : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = stdfs::temp_directory_path() /
            ("pathscope-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing first keeps a leftover folder of the same name from affecting the test.
    stdfs::remove_all(base_);
    stdfs::create_directories(base_ / "root" / "pipeline-k1");
    stdfs::create_directories(base_ / "outside");
  }
  void TearDown() override { stdfs::remove_all(base_); }
  stdfs::path base_;
};

TEST_F(PathScope, AcceptsOnlyPathsStrictlyBelowTheRoot) {
  const stdfs::path root = base_ / "root";
  struct Case {
    stdfs::path path;
    bool inside;
  };
  // Paths need not exist. "." and ".." are resolved before comparing, and the rootsibling case
  // shows the comparison goes by whole names, not by shared text.
  const Case cases[] = {
      {root / "pipeline-k1", true},
      {root / "pipeline-k1" / "component-a", true},  // not there yet
      {root / "missing", true},
      {root / "pipeline-k1" / "", true},
      {root, false},
      {root / "", false},
      {root / ".", false},
      {root / "pipeline-k1" / ".." / "..", false},
      {root / ".." / "outside", false},
      {base_ / "rootsibling", false},  // shares the root's text as a prefix
      {base_ / "outside", false},
      {"/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qel::fs::is_strictly_inside(c.path, root), c.inside) << c.path;
  }
}

TEST_F(PathScope, ResolvesSymbolicLinksOnBothSides) {
  const stdfs::path root = base_ / "root";
  // A link inside the root that points out counts as outside, and a link to the root counts as the
  // root, whichever argument holds it.
  stdfs::create_directory_symlink(base_ / "outside", root / "escape");
  stdfs::create_directory_symlink(root, base_ / "root-link");
  EXPECT_FALSE(qel::fs::is_strictly_inside(root / "escape", root));
  EXPECT_FALSE(qel::fs::is_strictly_inside(root / "escape" / "x", root));
  EXPECT_TRUE(qel::fs::is_strictly_inside(base_ / "root-link" / "pipeline-k1", root));
  EXPECT_TRUE(qel::fs::is_strictly_inside(root / "pipeline-k1", base_ / "root-link"));
}

TEST_F(PathScope, RelativePathsCountFromTheWorkingFolder) {
  // Relative paths are taken from the working directory, which the test sets to its base folder
  // and then restores.
  const stdfs::path previous = stdfs::current_path();
  stdfs::current_path(base_);
  EXPECT_TRUE(qel::fs::is_strictly_inside("root/pipeline-k1", base_ / "root"));
  EXPECT_FALSE(qel::fs::is_strictly_inside("outside", base_ / "root"));
  stdfs::current_path(previous);
}
