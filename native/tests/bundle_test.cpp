/*
 * Tests bundle packing and restoring end to end with real files in a temporary folder. Archives
 * are checked by inflating them from memory and listing their tar member names, in archive order.
 * One test writes a bundle behind a byte prefix and restores it from a file descriptor at that
 * offset. It then compares the restored files with the originals and checks the description passed
 * to the check hook.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "qelnative/bundle.hpp"
#include "qelnative/gzip_reader.hpp"
#include "qelnative/tar.hpp"
#include "qelnative/treewipe.hpp"

namespace {

class TempDir {
 public:
  // A fresh folder from mkdtemp under the gtest temp folder; removal in the destructor is best
  // effort, so a failure there doesn't fail a test.
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "bundle-XXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { qel::fs::remove_tree_best_effort(path); }
  void file(const std::string& rel, const std::string& text = "x") const {
    // The temporary ofstream is flushed and closed at the end of the statement.
    std::ofstream(path + "/" + rel) << text;
  }
  void dir(const std::string& rel) const { ::mkdir((path + "/" + rel).c_str(), 0755); }
  std::string path;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> member_names(const std::string& archive) {
  const std::string bytes = slurp(archive);
  qel::gz::InflateSource src(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  qel::tar::Reader reader(src);
  std::vector<std::string> names;
  qel::tar::Entry e;
  while (reader.next(e)) names.push_back(e.name);
  return names;
}

TEST(Pack, WalksFoldersDepthFirstInByteOrder) {
  TempDir t;
  t.file("pipeline.json", "{}");
  t.dir("c");
  for (const char* d : {"c/a", "c/a/inner", "c/Z"}) t.dir(d);
  for (const char* f : {"c/b", "c/a/y", "c/a/x", "c/a/inner/q", "c/a.txt", "c/\xc3\xa9", "c/_"}) t.file(f);
  t.dir("empty");
  const std::string archive = t.path + "/out.tar.gz";
  qel::bundle::pack(archive, {t.path + "/pipeline.json", "pipeline.json"},
                    {{t.path + "/c", "component-1"}, {t.path + "/empty", "component-2"}});
  // Expected order follows bytes: Z (0x5A) before _ (0x5F) before lower case, a folder's contents
  // right after it and before a.txt, and the name starting with byte 0xC3 last; the empty folder
  // is still a member.
  EXPECT_EQ(member_names(archive),
            (std::vector<std::string>{"pipeline.json", "component-1", "component-1/Z", "component-1/_",
                                      "component-1/a", "component-1/a/inner", "component-1/a/inner/q",
                                      "component-1/a/x", "component-1/a/y", "component-1/a.txt",
                                      "component-1/b", "component-1/\xc3\xa9", "component-2"}));
}

TEST(Pack, FailureFinishesTheStreamWithTheMembersSoFar) {
  TempDir t;
  t.file("pipeline.json", "{}");
  t.dir("c");
  t.file("c/f");
  const std::string archive = t.path + "/out.tar.gz";
  // The second source folder doesn't exist, so pack throws after writing the first component.
  EXPECT_THROW(qel::bundle::pack(archive, {t.path + "/pipeline.json", "pipeline.json"},
                                 {{t.path + "/c", "component-1"}, {t.path + "/gone", "component-2"}}),
               std::runtime_error);
  // The archive is still readable and holds the members written before the failure.
  EXPECT_EQ(member_names(archive), (std::vector<std::string>{"pipeline.json", "component-1", "component-1/f"}));
}

// An archive read from a file, past a prefix, in pieces of the file that are
// dropped as they are read: the same tree as the packed one.
TEST(Restore, ReadsAnArchiveFileFromAnOffset) {
  TempDir t;
  t.file("pipeline.json", "{}");
  t.dir("c");
  std::mt19937 rng(7);
  std::string big(24 << 20, '\0');
  // Fixed seed and byte values below 64 make the 24 MiB content the same each run and only partly
  // compressible.
  for (auto& ch : big) ch = static_cast<char>(rng() % 64);  // several MiB even compressed
  t.file("c/big", big);
  t.file("c/small", "s");
  qel::bundle::pack(t.path + "/out.tar.gz", {t.path + "/pipeline.json", "pipeline.json"},
                    {{t.path + "/c", "component-1"}});
  // Three bytes before the gzip data, skipped by the offset 3 passed to restore.
  t.file("prefixed", "xyz" + slurp(t.path + "/out.tar.gz"));

  std::string described;
  qel::bundle::RestoreHooks hooks;
  // The check hook gets the pipeline description, here pipeline.json's {}, and accepts it.
  hooks.check = [&](std::string text) {
    described = text;
    return qel::bundle::Verdict::Accept;
  };
  hooks.extracting = [](const std::string&) {};
  const int fd = ::open((t.path + "/prefixed").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(qel::bundle::restore(fd, 3, t.path + "/restored", hooks), qel::bundle::RestoreOutcome::Restored);
  ::close(fd);
  EXPECT_EQ(described, "{}");
  EXPECT_EQ(slurp(t.path + "/restored/component-1/big"), big);
  EXPECT_EQ(slurp(t.path + "/restored/component-1/small"), "s");

  // An empty file and a non-gzip file, read from offset 0, must each raise InvalidArchive.
  for (const std::string& bad : {std::string(), std::string("not gzip")}) {
    t.file("bad", bad);
    const int bad_fd = ::open((t.path + "/bad").c_str(), O_RDONLY);
    EXPECT_THROW(qel::bundle::restore(bad_fd, 0, t.path + "/restored", hooks), qel::bundle::InvalidArchive);
    ::close(bad_fd);
  }
}

}  // namespace
