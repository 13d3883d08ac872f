/*
 * Tests open_private_folders, which creates any missing folders under a root with mode 0700 and
 * returns a descriptor for the last one. Its error, UnsafeFolder, names the offending folder and
 * gives a reason. That happens when a folder is a symbolic link, is writable by group or others,
 * belongs to another user, is not a folder, or is missing when creation is turned off. Each test
 * works inside its own scratch folder from TempArea, which is deleted when the test ends. The
 * parameterised suite plants one fault per case and checks that nothing was written into the
 * folder a link would lead to.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "qelnative/privatedir.hpp"

namespace stdfs = std::filesystem;

namespace {

// Scratch folder made by mkdtemp, which replaces the XXXXXX in the writable template copy and
// creates the folder with mode 0700.
struct TempArea {
  stdfs::path dir;
  TempArea() {
    std::string tmpl = (stdfs::temp_directory_path() / "privatedir-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
  }
  // The error_code overload keeps cleanup from throwing out of a destructor.
  ~TempArea() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
};

// lstat reports a link's own mode rather than its target's, and the 07777 mask drops the file-type
// bits. This keeps the permission, setuid, setgid and sticky bits, so 040700 becomes 0700. EXPECT
// is used because ASSERT cannot return a value.
unsigned mode_of(const stdfs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

// Comparing inode numbers from fstat and stat proves that the descriptor refers to the last
// folder, not just some open folder.
TEST(PrivateFolders, MakesWhatIsMissingPrivateAndHandsTheLastOneOut) {
  TempArea t;
  // Neither "made" nor "cache" exists yet, so two levels above the named folder must be created
  // too.
  const stdfs::path root = t.dir / "made" / "cache";
  const int fd = qel::fs::open_private_folders(root.string(), {"pipelines"});
  ASSERT_GE(fd, 0);
  struct stat by_fd, by_path;
  ASSERT_EQ(::fstat(fd, &by_fd), 0);
  ASSERT_EQ(::stat((root / "pipelines").c_str(), &by_path), 0);
  EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
  ::close(fd);
  // Every created level must be private, not only the one whose descriptor is returned.
  for (const auto& p : {t.dir / "made", root, root / "pipelines"}) EXPECT_EQ(mode_of(p), 0700u) << p;
  // An existing private folder is used as it is.
  ::close(qel::fs::open_private_folders(root.string(), {"pipelines"}));
}

// With the third argument false the call only checks. A folder that was never there is reported
// with the same reason as one that disappeared.
TEST(PrivateFolders, ACheckWithoutMakingNamesTheFirstMissingFolderAndMakesNothing) {
  TempArea t;
  const stdfs::path root = t.dir / "cache";
  struct Case {
    const char* what;
    bool root_there;
    const char* refused;
  };
  // The order matters: the first case needs root absent, and the second creates it on top of that
  // state.
  for (const Case& c : {Case{"no root", false, "cache"}, Case{"no folder below", true, "cache/pipelines"}}) {
    if (c.root_there) stdfs::create_directory(root);
    ::chmod(root.c_str(), 0700);
    try {
      ::close(qel::fs::open_private_folders(root.string(), {"pipelines"}, false));
      FAIL() << c.what << ": a missing folder passed";
    } catch (const qel::fs::UnsafeFolder& e) {
      EXPECT_EQ(e.folder(), (t.dir / c.refused).string()) << c.what;
      EXPECT_EQ(e.reason(), "it vanished while it was in use") << c.what;
    }
    // The check-only call must neither create the missing root nor remove one that exists.
    EXPECT_EQ(stdfs::exists(root), c.root_there) << c.what;
    EXPECT_FALSE(stdfs::exists(root / "pipelines")) << c.what;
  }
  // Once every folder exists with mode 0700, the same check-only call succeeds.
  stdfs::create_directory(root / "pipelines");
  ::chmod((root / "pipelines").c_str(), 0700);
  ::close(qel::fs::open_private_folders(root.string(), {"pipelines"}, false));
}

// What is wrong with the root or the folder below it, and the reason given.
struct Unsafe {
  const char* what;
  // Sets up the fault inside the scratch area.
  std::function<bool(const stdfs::path& area)> plant;  // false: cannot be set up here
  // Path of the folder the error must name, relative to the scratch area.
  const char* refused;                                 // the folder named
  // Text that must appear somewhere in the error's reason.
  const char* reason;
};

class RefusedFolders : public ::testing::TestWithParam<Unsafe> {};

// A refused folder must be named in both folder() and what(), and the "elsewhere" folder a link
// points to must stay empty.
TEST_P(RefusedFolders, AreNamedWithWhatIsWrongAndNothingIsWrittenThere) {
  TempArea t;
  const Unsafe& c = GetParam();
  // Private target for the link cases: if the call followed a link, its files would land here.
  stdfs::create_directories(t.dir / "elsewhere");
  ::chmod((t.dir / "elsewhere").c_str(), 0700);
  // Only the other-user case can return false, when not running as root or when chown fails.
  if (!c.plant(t.dir)) GTEST_SKIP() << "giving a folder to another user needs root";
  try {
    ::close(qel::fs::open_private_folders((t.dir / "root").string(), {"pipelines"}));
    FAIL() << c.what << " was used";
  } catch (const qel::fs::UnsafeFolder& e) {
    EXPECT_EQ(e.folder(), (t.dir / c.refused).string()) << c.what;
    EXPECT_NE(e.reason().find(c.reason), std::string::npos) << e.what();
    // what() must start with the quoted folder followed by the fixed phrase, so position 0 is
    // required.
    EXPECT_EQ(std::string(e.what()).find("'" + (t.dir / c.refused).string() + "' cannot be used: "), 0u);
  }
  EXPECT_TRUE(stdfs::is_empty(t.dir / "elsewhere")) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedFolders,
    ::testing::Values(
        Unsafe{"a linked root",
               [](const stdfs::path& a) {
                 // The root itself is a link to the private "elsewhere" folder.
                 stdfs::create_directory_symlink(a / "elsewhere", a / "root");
                 return true;
               },
               "root", "symbolic link"},
        Unsafe{"a linked folder below",
               [](const stdfs::path& a) {
                 stdfs::create_directory(a / "root");
                 ::chmod((a / "root").c_str(), 0700);
                 // A proper private root whose "pipelines" entry links out of it.
                 stdfs::create_directory_symlink(a / "elsewhere", a / "root" / "pipelines");
                 return true;
               },
               "root/pipelines", "symbolic link"},
        Unsafe{"a group-writable root",
               [](const stdfs::path& a) {
                 stdfs::create_directory(a / "root");
                 // Mode 0770 gives the group write access. The case counts as set up only if chmod
                 // succeeded.
                 return ::chmod((a / "root").c_str(), 0770) == 0;
               },
               "root", "group or other users can write to it (mode 0770)"},
        Unsafe{"a root others may write to",
               [](const stdfs::path& a) {
                 stdfs::create_directory(a / "root");
                 // World-writable with the sticky bit; only the mode part of the reason is
                 // checked.
                 return ::chmod((a / "root").c_str(), 01777) == 0;
               },
               "root", "(mode 1777)"},
        Unsafe{"a root of another user",
               [](const stdfs::path& a) {
                 stdfs::create_directory(a / "root");
                 ::chmod((a / "root").c_str(), 0755);
                 // chown to uid 4321 needs effective uid 0, and the short-circuit skips the call
                 // otherwise.
                 return ::geteuid() == 0 && ::chown((a / "root").c_str(), 4321, 4321) == 0;
               },
               "root", "another user (uid 4321)"},
        Unsafe{"a file in the way",
               [](const stdfs::path& a) {
                 // A regular file sits where the root folder should be.
                 std::ofstream(a / "root") << "x";
                 return true;
               },
               "root", "not a folder"}),
    [](const ::testing::TestParamInfo<Unsafe>& info) {
      // Builds the test name from the description, with every non-alphanumeric byte turned into
      // '_', so "a linked root" becomes "a_linked_root". The unsigned char cast avoids passing a
      // negative char to isalnum.
      std::string name;
      for (const char* p = info.param.what; *p; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });
