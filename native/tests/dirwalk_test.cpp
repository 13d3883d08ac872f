/*
 * Exercises a descriptor-based directory cursor, a recursive walk built on it, and a tree size
 * counter, each on a fresh temporary folder. The cursor opens on the root descriptor, moves with
 * go_to, down and up, and reports its path and depth. walk calls a visitor's entry for each item
 * and its leave for each folder. Chains thousands of folders deep check that none of these needs
 * whole path strings.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qelnative/dirwalk.hpp"
#include "qelnative/treewipe.hpp"

namespace {

// Holds a fresh temporary folder and a read-only descriptor on it. The destructor closes the
// descriptor and then removes the tree, so a cursor built on fd must not outlive the object.
struct TempRoot {
  std::string dir;
  int fd;
  TempRoot() {
    std::string tmpl = ::testing::TempDir() + "dirwalk-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  }
  ~TempRoot() {
    ::close(fd);
    qel::fs::remove_tree_best_effort(dir);
  }
};

// A chain of `levels` folders "d" below `fd`, with a file at the bottom.
void make_chain(int fd, int levels) {
  // Works on a duplicate so the caller's descriptor stays open. Each step opens the new folder
  // relative to the last one, so no path longer than one name is ever used.
  int cur = ::dup(fd);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(cur, "d", 0755), 0);
    int next = ::openat(cur, "d", O_RDONLY | O_DIRECTORY);
    ::close(cur);
    cur = next;
  }
  ::close(::openat(cur, "leaf", O_WRONLY | O_CREAT, 0644));
  ::close(cur);
}

TEST(DirCursor, MovesThroughTheSharedFolderAndMakesMissingOnes) {
  TempRoot t;
  qel::fs::DirCursor cursor(t.fd);
  std::vector<std::string> made;
  // The callback fires once for each folder that go_to creates, in order from top to bottom.
  ASSERT_TRUE(cursor.go_to("p/q/r", true, [&](int, std::string_view name) { made.emplace_back(name); }));
  EXPECT_EQ(made, (std::vector<std::string>{"p", "q", "r"}));
  EXPECT_EQ(cursor.path(), "p/q/r");
  EXPECT_EQ(cursor.depth(), 3u);
  EXPECT_FALSE(cursor.go_to("p/s"));  // missing, not made
  ASSERT_TRUE(cursor.go_to("p/q"));
  EXPECT_EQ(cursor.path(), "p/q");
  ASSERT_TRUE(cursor.go_to("p/q/r", true));
  ASSERT_TRUE(cursor.go_to("p/q-x", true));  // a sibling whose name shares a prefix
  EXPECT_EQ(cursor.path(), "p/q-x");
  ASSERT_TRUE(cursor.go_to(""));
  EXPECT_EQ(cursor.depth(), 0u);
  // Going to the empty path returns to the root, where fd() is the very descriptor the cursor was
  // given.
  EXPECT_EQ(cursor.fd(), t.fd);
  struct stat st;
  EXPECT_EQ(::fstatat(t.fd, "p/q/r", &st, 0), 0);
}

TEST(DirCursor, RefusesLinksAndNamesThatAreNoSingleComponent) {
  TempRoot t;
  ASSERT_EQ(::mkdirat(t.fd, "real", 0755), 0);
  ASSERT_EQ(::symlinkat("real", t.fd, "link"), 0);
  qel::fs::DirCursor cursor(t.fd);
  EXPECT_FALSE(cursor.down("link"));
  // down accepts exactly one real name: empty names, dot entries and names containing "/" are
  // refused, and a refusal leaves the depth at 0.
  for (const char* bad : {"", ".", "..", "real/.."}) EXPECT_FALSE(cursor.down(bad)) << bad;
  EXPECT_EQ(cursor.depth(), 0u);
}

TEST(DirCursor, ClimbingRefusesAFolderMovedMeanwhile) {
  TempRoot t;
  // up checks that the folder it climbs to still holds the one it leaves, and throws
  // std::runtime_error when it does not.
  qel::fs::DirCursor cursor(t.fd);
  ASSERT_TRUE(cursor.go_to("a/b/c", true));
  ASSERT_EQ(::renameat(t.fd, "a/b", t.fd, "moved"), 0);
  cursor.up();  // c's parent is still b, wherever b now lies
  EXPECT_THROW(cursor.up(), std::runtime_error);  // b's parent is no longer a
}

TEST(Walk, VisitsATreeDeeperThanThePathLimitAndRemovesIt) {
  TempRoot t;
  ASSERT_EQ(::mkdirat(t.fd, "top", 0755), 0);
  int top = ::openat(t.fd, "top", O_RDONLY | O_DIRECTORY);
  make_chain(top, 3000);  // 6,000 bytes of path
  ::close(top);

  qel::fs::DirCursor cursor(t.fd);
  std::size_t folders = 0, files = 0, left = 0, deepest = 0;
  qel::fs::WalkVisitor visitor;
  // at.depth() is the depth of the folder holding the entry, so the leaf under top and 3000
  // folders named d reports 3001.
  visitor.entry = [&](qel::fs::DirCursor& at, const std::string&, const struct stat& st) {
    deepest = std::max(deepest, at.depth());
    (S_ISDIR(st.st_mode) ? folders : files)++;
    return true;
  };
  visitor.leave = [&](qel::fs::DirCursor&, const std::string&) { ++left; };
  qel::fs::walk(cursor, visitor);
  // The folders are top plus 3000 levels of d. leave runs once for each of them, and the cursor
  // ends back at the root.
  EXPECT_EQ(folders, 3001u);
  EXPECT_EQ(left, 3001u);
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(deepest, 3001u);
  EXPECT_EQ(cursor.depth(), 0u);

  EXPECT_TRUE(qel::fs::remove_tree_best_effort(t.dir + "/top"));
}

}  // namespace

namespace {

// Writes the whole content in one call and fails the test on a short write.
void write_file(int dir_fd, const char* name, const std::string& content) {
  int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

TEST(TreeSize, CountsRegularFilesAtAnyDepthAndNoLinks) {
  TempRoot root;
  make_chain(root.fd, 3000);  // deeper than the path-length limit
  write_file(root.fd, "top", "12345");
  ASSERT_EQ(::mkdirat(root.fd, "sub", 0755), 0);
  int sub = ::openat(root.fd, "sub", O_RDONLY | O_DIRECTORY);
  write_file(sub, "inner", "abc");
  ::close(sub);
  ASSERT_EQ(::symlinkat("top", root.fd, "link"), 0);
  ASSERT_EQ(::symlinkat(".", root.fd, "loop"), 0);
  // Only the 5 bytes of top and the 3 of inner count, since the leaf is empty. Neither link is
  // followed, including the one that points at its own folder.
  EXPECT_EQ(qel::fs::tree_size(root.dir), 8u);
}

TEST(TreeSize, MissingFolderOrFileCountsNothing) {
  TempRoot root;
  write_file(root.fd, "file", "x");
  EXPECT_EQ(qel::fs::tree_size(root.dir + "/absent"), 0u);
  // A path naming a regular file rather than a folder also yields 0, not the size of that file.
  EXPECT_EQ(qel::fs::tree_size(root.dir + "/file"), 0u);
}

}  // namespace
