#include "platform/safe_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "platform/test_support.h"
#include "platform/whole_file.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SafePathTest : public TempDirTest {
 protected:
  // Writes a report through path; FALSE with error set when refused.
  bool Write(const std::string& path, std::string& error) {
    error.clear();
    return WriteWholeFile(path, "report", error);
  }
  // A directory that stands for one of root's own (/etc): its file must never
  // be replaced through another's directory.
  fs::path RootsOwn() {
    const fs::path own = dir_ / "own";
    fs::create_directory(own);
    std::ofstream(own / "passwd") << "root's";
    return own;
  }
};

// Paths that stay within directories of this user, or reach a file in a
// directory that others may write without taking a step out of it: written.
// A step out of a directory that others may write, or a loop: refused, and
// nothing is written.
TEST_F(SafePathTest, OnlyDirectoriesNoOtherUserMayChangeAreWalked) {
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* path;
    const char* written;  // where the report lands; nullptr: refused
    const char* reason;   // part of the refusal's reason
  };
  const Case cases[] = {
      {"a file in a directory of this user", [] { fs::create_directory("a"); }, "a/r.json",
       "a/r.json", nullptr},
      {"through a link of this user",
       [] {
         fs::create_directory("b");
         fs::create_directory_symlink("b", "to-b");
       },
       "to-b/r.json", "b/r.json", nullptr},
      {"through an absolute link and ..",
       [&] {
         fs::create_directories("c/d");
         fs::create_directory_symlink(dir_ / "c", "to-c");
       },
       "to-c/d/../r.json", "c/r.json", nullptr},
      {"the file itself in a directory every user may write",
       [] {
         fs::create_directory("open");
         fs::permissions("open", fs::perms::all);
       },
       "open/r.json", "open/r.json", nullptr},
      {"a step out of a group-writable directory",
       [] {
         fs::create_directories("g/sub");
         fs::permissions("g", fs::perms::owner_all | fs::perms::group_all);
       },
       "g/sub/r.json", nullptr, "no step is taken out of g, which other users may write"},
      {"a step out of a sticky directory to a directory of this user",
       [] {
         fs::create_directories("t/mine");
         fs::permissions("t", fs::perms::all | fs::perms::sticky_bit);
       },
       "t/mine/r.json", "t/mine/r.json", nullptr},
      {"a step out of a directory every user may write",
       [] {
         fs::create_directories("w/sub");
         fs::permissions("w", fs::perms::all);
       },
       "w/sub/r.json", nullptr, "which other users may write"},
      {"a link that leads to itself", [] { fs::create_directory_symlink("loop", "loop"); },
       "loop/r.json", nullptr, "Too many levels of symbolic links"},
      {"no file name", [] {}, "a/", nullptr, "names no file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    std::string error;
    const bool written = Write(c.path, error);
    EXPECT_EQ(written, c.written != nullptr) << error;
    if (c.written != nullptr) {
      EXPECT_EQ(Read(c.written), "report");
    }
    if (c.reason != nullptr) {
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
  }
  // A link at the file's own name is replaced, not followed.
  const fs::path own = RootsOwn();
  fs::create_symlink(own / "passwd", "a/linked.json");
  std::string error;
  ASSERT_TRUE(Write("a/linked.json", error)) << error;
  EXPECT_FALSE(fs::is_symlink("a/linked.json"));
  EXPECT_EQ(Read(own / "passwd"), "root's");
}

// Run as root: another user (nobody) owns a directory on the way, or a link
// in one of root's. The report never replaces root's own file through them.
TEST_F(SafePathTest, NoLinkOrDirectoryOfAnotherUserLeadsTheWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  constexpr uid_t kOther = 65534;
  const fs::path own = RootsOwn();
  auto give = [](const fs::path& p) { ASSERT_EQ(lchown(p.c_str(), kOther, kOther), 0) << p; };
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* path;
    const char* reason;
  };
  const Case cases[] = {
      {"another user's directory holding a link to root's",
       [&] {
         fs::create_directory("evil");
         fs::create_directory_symlink(own, "evil/link");
         give("evil");
         give("evil/link");
       },
       "evil/link/passwd",
       "no step is taken out of evil, which belongs to another user (uid 65534)"},
      {"the same link made by root in that directory",
       [&] {
         fs::create_directory("evil2");
         fs::create_directory_symlink(own, "evil2/link");
         give("evil2");
       },
       "evil2/link/passwd", "which belongs to another user (uid 65534)"},
      {"another user's link in root's directory",
       [&] {
         fs::create_directory_symlink(own, "their-link");
         give("their-link");
       },
       "their-link/passwd", "their-link is a symbolic link of another user (uid 65534)"},
      {"another user's directory in a sticky one",
       [&] {
         fs::create_directories("sticky/theirs");
         fs::permissions("sticky", fs::perms::all | fs::perms::sticky_bit);
         give("sticky/theirs");
       },
       "sticky/theirs/r.json", "no step is taken out of sticky, which other users may write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    std::string error;
    EXPECT_FALSE(Write(c.path, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(Read(own / "passwd"), "root's");
    EXPECT_EQ(std::distance(fs::directory_iterator(own), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace platform
