#include "platform/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/fault_file_system.h"
#include "platform/test_support.h"

namespace platform {
namespace {

std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t FilesIn(const std::filesystem::path& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

class WholeFileTest : public TempDirTest {
 protected:
  void TearDown() override {
    SetFileSystem(nullptr);
    TempDirTest::TearDown();
  }
};

// A report replaces the one before it whole; when it cannot be written whole
// (a full disk, a short write, a failing commit, no such directory) the one
// before stays as it was and no temporary file is left.
TEST_F(WholeFileTest, TheFileIsReplacedWholeOrNotAtAll) {
  const std::string path = (dir_ / "run.json").string();
  std::string error;
  ASSERT_TRUE(WriteWholeFile(path, "first", error)) << error;
  ASSERT_TRUE(WriteWholeFile(path, std::string(10000, 'x'), error)) << error;
  EXPECT_EQ(Read(path), std::string(10000, 'x'));
  ASSERT_TRUE(WriteWholeFile(path, "old", error)) << error;

  for (const char* faults :
       {"path=run.json,enospc=100", "path=run.json,fsync", "path=run.json,efbig=10"}) {
    FaultFileSystem fs;
    ASSERT_TRUE(fs.Parse(faults, error)) << error;
    SetFileSystem(&fs);
    error.clear();
    EXPECT_FALSE(WriteWholeFile(path, std::string(1000, 'n'), error)) << faults;
    EXPECT_FALSE(error.empty()) << faults;
    SetFileSystem(nullptr);
    EXPECT_EQ(Read(path), "old") << faults;
    EXPECT_EQ(FilesIn(dir_), 1u) << faults;
  }
  // A short write is carried on until every byte is written.
  FaultFileSystem shortWrite;
  ASSERT_TRUE(shortWrite.Parse("path=run.json,short_write=1", error)) << error;
  SetFileSystem(&shortWrite);
  EXPECT_TRUE(WriteWholeFile(path, std::string(1000, 's'), error)) << error;
  SetFileSystem(nullptr);
  EXPECT_EQ(Read(path), std::string(1000, 's'));

  EXPECT_FALSE(WriteWholeFile((dir_ / "missing/run.json").string(), "x", error));
  EXPECT_EQ(error, "No such file or directory");
}

// A report names messages and their files: whatever the umask, and whatever
// the file it replaces allowed, no other user may read it.
TEST_F(WholeFileTest, TheFileIsNeverReadableByOtherUsers) {
  const std::string path = (dir_ / "run.json").string();
  std::ofstream(path) << "old";
  std::filesystem::permissions(path, std::filesystem::perms::all);
  for (const mode_t mask : {0000, 0022, 0077}) {
    const mode_t previous = ::umask(mask);
    std::string error;
    const bool written = WriteWholeFile(path, "new", error);
    ::umask(previous);
    ASSERT_TRUE(written) << error;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u & ~mask) << std::oct << mask;
  }
}

// The metrics collector reads the file through the group of its directory
// (setgid): the new file takes that group, also where an older file of
// another group stood.
TEST_F(WholeFileTest, TheFileTakesTheGroupOfASetgidDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory another group needs root";
  const std::filesystem::path dir = dir_ / "collector";
  std::filesystem::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 02755), 0);
  const std::string path = (dir / "boxsweep.prom").string();
  std::ofstream(path) << "an older file";
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  std::string error;
  ASSERT_TRUE(WriteWholeFile(path, "new", error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 0007, 0u);
}

}  // namespace
}  // namespace platform
