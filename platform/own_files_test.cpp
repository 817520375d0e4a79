// What a run reads back and removes of the files it keeps: its own plain
// files only; a link, a FIFO, a directory or another user's file is neither
// read nor removed.
#include "platform/own_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/test_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class OwnFilesTest : public TempDirTest {
 protected:
  // A file of the directory that is not the run's own: a link to a file of
  // its own, a link to nowhere, a FIFO, a directory and, where the test may
  // give files away, another user's plain file.
  void MakeOthers() {
    MakeFile("mine", "own bytes");
    fs::create_symlink("mine", dir_ / "link");
    fs::create_symlink("nowhere", dir_ / "dangling");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "dir");
    if (::geteuid() == 0) {
      MakeFile("theirs", "their bytes");
      ASSERT_EQ(::chown((dir_ / "theirs").c_str(), 65534, 65534), 0);
    }
  }
  std::vector<std::string> NotOwn() const {
    std::vector<std::string> names = {"link", "dangling", "fifo", "dir"};
    if (::geteuid() == 0) names.push_back("theirs");
    return names;
  }
};

TEST_F(OwnFilesTest, OnlyTheUsersOwnPlainFilesAreReadListedAndRemoved) {
  MakeOthers();
  std::string bytes;
  EXPECT_TRUE(ReadOwnFile((dir_ / "mine").string(), 100, bytes));
  EXPECT_EQ(bytes, "own bytes");
  EXPECT_FALSE(ReadOwnFile((dir_ / "mine").string(), 8, bytes)) << "over the limit";
  EXPECT_EQ(bytes, "");
  EXPECT_FALSE(ReadOwnFile((dir_ / "missing").string(), 100, bytes));
  std::string error;
  for (const std::string& name : NotOwn()) {
    EXPECT_FALSE(ReadOwnFile((dir_ / name).string(), 100, bytes)) << name;
    EXPECT_EQ(bytes, "") << name;
    EXPECT_FALSE(RemoveOwnFile(dir_.string(), name, error)) << name;
    EXPECT_FALSE(error.empty()) << name;
    EXPECT_TRUE(Exists(name)) << name;
  }
  EXPECT_EQ(OwnFileNames(dir_.string()), std::vector<std::string>{"mine"});
  // A name that would leave the directory is not a name in it.
  fs::create_directory(dir_ / "sub");
  for (const char* name : {"../mine", "sub/../mine", "", ".", ".."}) {
    EXPECT_FALSE(RemoveOwnFile((dir_ / "sub").string(), name, error)) << name;
  }
  EXPECT_TRUE(Exists("mine"));
  ASSERT_TRUE(RemoveOwnFile(dir_.string(), "mine", error)) << error;
  EXPECT_FALSE(Exists("mine"));
  EXPECT_TRUE(Exists("link"));  // the link to it stays, leading nowhere now
  EXPECT_TRUE(OwnFileNames((dir_ / "missing").string()).empty());
}

// A directory reached through another user's directory or link is walked no
// further: what another user can swap under the run reaches nothing.
TEST_F(OwnFilesTest, NothingIsReachedThroughAnotherUsersDirectoryOrLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  MakeFile("theirs/history/2024-01-01.json", "old");
  MakeFile("mine/history/2024-01-01.json", "old");
  ASSERT_EQ(::chown((dir_ / "theirs").c_str(), 65534, 65534), 0);
  fs::create_symlink("mine", dir_ / "their-link");
  ASSERT_EQ(::lchown((dir_ / "their-link").c_str(), 65534, 65534), 0);
  std::string error;
  std::string bytes;
  for (const char* dir : {"theirs/history", "their-link/history"}) {
    const std::string path = (dir_ / dir).string();
    EXPECT_TRUE(OwnFileNames(path).empty()) << dir;
    EXPECT_FALSE(ReadOwnFile(path + "/2024-01-01.json", 100, bytes)) << dir;
    EXPECT_FALSE(RemoveOwnFile(path, "2024-01-01.json", error)) << dir;
    EXPECT_FALSE(MakeOwnDirectory(path + "/new", error)) << dir;
  }
  EXPECT_TRUE(Exists("theirs/history/2024-01-01.json"));
  EXPECT_TRUE(Exists("mine/history/2024-01-01.json"));
  EXPECT_FALSE(Exists("mine/history/new"));
  // The run's own link leads where it points.
  fs::create_symlink("mine", dir_ / "my-link");
  EXPECT_EQ(OwnFileNames((dir_ / "my-link/history").string()),
            std::vector<std::string>{"2024-01-01.json"});
}

TEST_F(OwnFilesTest, AMissingDirectoryIsMadeForItsOwnerOnly) {
  const mode_t previous = ::umask(0);
  std::string error;
  const bool made = MakeOwnDirectory((dir_ / "history").string(), error);
  ::umask(previous);
  ASSERT_TRUE(made) << error;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "history").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // One that is there is left as it is.
  ::chmod((dir_ / "history").c_str(), 0750);
  EXPECT_TRUE(MakeOwnDirectory((dir_ / "history").string(), error)) << error;
  ASSERT_EQ(::stat((dir_ / "history").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  MakeFile("plain");
  EXPECT_FALSE(MakeOwnDirectory((dir_ / "plain").string(), error));
  EXPECT_FALSE(MakeOwnDirectory((dir_ / "no/such").string(), error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace platform
