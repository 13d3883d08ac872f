/*
 * Checks two cache-naming helpers against tables of inputs: the archive name built from a notebook
 * path, and whether a kernel id can serve as one folder name.
 */
#include <gtest/gtest.h>

#include <string>

#include "qelnative/cachename.hpp"

// Only the name after the last "/" is used, and it loses its final extension only when some
// character other than a period comes before that extension's period. An empty name yields just
// the suffix, and a trailing period counts as an empty extension.
TEST(CacheArchiveName, TakesTheBaseNameLessItsLastExtension) {
  struct Case {
    const char* notebook;
    const char* archive;
  };
  const Case cases[] = {
      {"dir/My Notebook.ipynb", "My Notebook-diskcache.tar.gz"},
      {"a.b.ipynb", "a.b-diskcache.tar.gz"},
      {"report", "report-diskcache.tar.gz"},
      {".ipynb", ".ipynb-diskcache.tar.gz"},      // only period leads the name
      {"..ipynb", "..ipynb-diskcache.tar.gz"},    // only periods precede it
      {"..a.ipynb", "..a-diskcache.tar.gz"},      // leading periods, then a real extension
      {".hidden.ipynb", ".hidden-diskcache.tar.gz"},
      {"", "-diskcache.tar.gz"},
      {"dir/", "-diskcache.tar.gz"},
      {"a/b.c/d", "d-diskcache.tar.gz"},          // a period in a folder is no extension
      {"/abs/path/x.ipynb", "x-diskcache.tar.gz"},
      {"trailing.", "trailing-diskcache.tar.gz"},
      {"n\xc3\xa9.ipynb", "n\xc3\xa9-diskcache.tar.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(qel::cache::archive_name(c.notebook), c.archive) << c.notebook;
}

// Safety rests only on separators and the zero byte: "/", "\\" and an embedded NUL are refused,
// while an id without them passes, even an empty one.
TEST(CacheKernelId, OnlyIdsThatNameOneFolderAreSafe) {
  struct Case {
    std::string id;
    bool safe;
  };
  const Case cases[] = {
      {"6f1c3c1e-8d7b-4b3a-9c55-2f0e9d6c1a70", true},
      {"..", true},  // becomes "pipeline-..", an ordinary name
      {"", true},
      {"a/b", false},
      {"../../etc", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(qel::cache::is_folder_safe_kernel_id(c.id), c.safe) << c.id;
}
