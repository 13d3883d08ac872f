/*
 * Tests remove_tree_best_effort. It returns true when the tree is gone, including a root that is
 * already missing. It deletes links without following them into other folders. When one file
 * cannot be removed, it still removes the rest and returns false. TempRoot gives the owner full
 * permissions on every entry before deleting, so a folder a test made read-only still gets cleaned
 * up.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>

#include "qelnative/treewipe.hpp"

namespace stdfs = std::filesystem;

namespace {
struct TempRoot {
  stdfs::path dir;
  TempRoot() {
    std::string tmpl = (stdfs::temp_directory_path() / "treewipe-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
  }
  // The permissions are restored first because remove_all cannot delete entries in a folder
  // without write permission. The error_code overloads keep the destructor from throwing.
  ~TempRoot() {
    std::error_code ec;
    stdfs::permissions(dir, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    for (auto& p : stdfs::recursive_directory_iterator(dir, ec))
      stdfs::permissions(p.path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    stdfs::remove_all(dir, ec);
  }
};
void touch(const stdfs::path& p) { std::ofstream(p) << "x"; }
}  // namespace

TEST(RemoveTree, RemovesNestedFoldersAndAMissingRootIsDone) {
  TempRoot t;
  const auto root = t.dir / "pipelines";
  stdfs::create_directories(root / "pipeline-k" / "component-a" / "deep");
  touch(root / "pipeline-k" / "component-a" / "deep" / "f");
  touch(root / "top");
  // The second call meets a missing root and must still report success.
  EXPECT_TRUE(qel::fs::remove_tree_best_effort(root));
  EXPECT_FALSE(stdfs::exists(root));
  EXPECT_TRUE(qel::fs::remove_tree_best_effort(root));
}

TEST(RemoveTree, RemovesLinksWithoutFollowingThem) {
  TempRoot t;
  const auto outside = t.dir / "outside";
  stdfs::create_directories(outside);
  touch(outside / "keep");
  const auto root = t.dir / "root";
  stdfs::create_directories(root);
  stdfs::create_directory_symlink(outside, root / "link-to-folder");
  stdfs::create_symlink(outside / "keep", root / "link-to-file");
  // The file behind a link must survive, which shows the links were removed rather than followed.
  EXPECT_TRUE(qel::fs::remove_tree_best_effort(root));
  EXPECT_TRUE(stdfs::exists(outside / "keep"));
}

// Makes `file` impossible to remove: a read-only parent for a plain user, the
// immutable attribute for root (who ignores folder permissions).
bool pin(const stdfs::path& file) {
  // Returns false when chattr fails, for instance on a file system without the immutable
  // attribute.
  if (geteuid() == 0) return std::system(("chattr +i '" + file.string() + "' 2>/dev/null").c_str()) == 0;
  // Read and search but no write on the parent keeps its entries from being unlinked.
  stdfs::permissions(file.parent_path(), stdfs::perms::owner_read | stdfs::perms::owner_exec);
  return true;
}
void unpin(const stdfs::path& file) {
  // Only the immutable attribute needs undoing here; the read-only parent is made writable again
  // by TempRoot's destructor.
  if (geteuid() == 0) [[maybe_unused]] int rc = std::system(("chattr -i '" + file.string() + "' 2>/dev/null").c_str());
}

TEST(RemoveTree, GoesOnPastWhatCannotBeRemoved) {
  TempRoot t;
  const auto root = t.dir / "root";
  stdfs::create_directories(root / "locked");
  stdfs::create_directories(root / "open");
  touch(root / "locked" / "stuck");
  touch(root / "open" / "gone");
  if (!pin(root / "locked" / "stuck")) GTEST_SKIP() << "no way to pin a file here";
  // The results are taken before unpinning, since unpinning could change what the checks observe.
  const bool gone = qel::fs::remove_tree_best_effort(root);
  const bool stuck_kept = stdfs::exists(root / "locked" / "stuck");
  const bool open_kept = stdfs::exists(root / "open");
  unpin(root / "locked" / "stuck");
  EXPECT_FALSE(gone);
  EXPECT_TRUE(stuck_kept);
  // A sibling folder must be gone even though the locked one could not be removed.
  EXPECT_FALSE(open_kept);
}
