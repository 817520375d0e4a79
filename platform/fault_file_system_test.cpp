/*
 * Exercises FaultFileSystem: first the parser of its fault list, then the faults themselves on
 * real files in a temporary directory, and last the BOXSWEEP_FAULTS setting as seen through the
 * DOS calls. A test sets faults by Parse or by direct calls, opens files through the same object,
 * and checks return values, errno or the bytes left on disk. Where a process must end, it runs as
 * a child, so that the parent can inspect its exit and its file.
 */
#include "platform/fault_file_system.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/dos_files.h"
#include "platform/test_support.h"

namespace platform {
namespace {

TEST(FaultParseTest, Syntax) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Zero is refused where it would number a write (short_write, kill_after_writes) but accepted as
  // a byte limit (enospc). Empty items between commas are accepted, while a range with equal ends,
  // 9-9, is not.
  const Case cases[] = {
      {"", true},
      {"short_write=3", true},
      {"short_write=3:10,enospc=0,efbig=100,eio_read=5-9,fsync,path=x.msg", true},
      {"kill_after_writes=7,short_write=7:1", true},
      {"enospc=4096,,", true},
      {"short_write=0", false},
      {"short_write=2:", false},
      {"enospc=", false},
      {"enospc=-1", false},
      {"efbig=1k", false},
      {"eio_read=9-9", false},
      {"eio_read=9", false},
      {"fsync=1", false},
      {"kill_after_writes=0", false},
      {"kill_after_writes", false},
      {"path=", false},
      {"bogus", false},
  };
  for (const Case& c : cases) {
    FaultFileSystem fs;
    std::string error;
    EXPECT_EQ(fs.Parse(c.text, error), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(error.find("cannot read"), std::string::npos) << c.text;
    }
  }
}

class FaultFileSystemTest : public TempDirTest {};

TEST_F(FaultFileSystemTest, OnlyThePathsNamedFail) {
  FaultFileSystem fs;
  std::string error;
  // VICTIM selects Mail.victim, so the match ignores case and needs only a part of the path. With
  // enospc=0 not even the first byte fits.
  ASSERT_TRUE(fs.Parse("path=VICTIM,enospc=0,fsync", error));
  int victim = fs.Open((dir_ / "Mail.victim").string(), O_RDWR | O_CREAT, 0644);
  int other = fs.Open((dir_ / "other").string(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(victim, 0);
  ASSERT_GE(other, 0);
  errno = 0;
  EXPECT_EQ(fs.Write(victim, "ab", 2), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(fs.Sync(victim), -1);
  int dup = fs.Dup(victim);  // a duplicate fails like its original
  EXPECT_EQ(fs.Write(dup, "ab", 2), -1);
  EXPECT_EQ(fs.Write(other, "ab", 2), 2);
  EXPECT_EQ(fs.Sync(other), 0);
  fs.Close(dup);
  fs.Close(victim);
  fs.Close(other);
}

TEST_F(FaultFileSystemTest, TheNthWriteIsShort) {
  FaultFileSystem fs;
  fs.ShortWrite(3, 1);
  int fd = fs.Open((dir_ / "f").string(), O_RDWR | O_CREAT, 0644);
  EXPECT_EQ(fs.Write(fd, "abcd", 4), 4);
  EXPECT_EQ(fs.Write(fd, "", 0), 0);  // writes of nothing do not count
  EXPECT_EQ(fs.Write(fd, "efgh", 4), 4);
  // The empty write is left out of the count, so this is the third: one byte, i, reaches the file
  // and the caller sees 1. The next write is whole again.
  EXPECT_EQ(fs.Write(fd, "ijkl", 4), 1);
  EXPECT_EQ(fs.Write(fd, "mnop", 4), 4);
  fs.Close(fd);
  EXPECT_EQ(Contents("f"), "abcdefghimnop");
}

TEST_F(FaultFileSystemTest, SizeLimitAppliesToTheFilePosition) {
  FaultFileSystem fs;
  fs.FileSizeLimit(6);
  int fd = fs.Open((dir_ / "f").string(), O_RDWR | O_CREAT, 0644);
  EXPECT_EQ(fs.Write(fd, "abcd", 4), 4);
  // The position is 4 and the limit 6, so 6 - 4 = 2 bytes still fit and the write comes back
  // short. Only a write that can place no byte fails with EFBIG.
  EXPECT_EQ(fs.Write(fd, "efgh", 4), 2);
  errno = 0;
  EXPECT_EQ(fs.Write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EFBIG);
  fs.Seek(fd, 0, SEEK_SET);
  EXPECT_EQ(fs.Write(fd, "AB", 2), 2);  // inside the limit, writes go on
  EXPECT_EQ(fs.Truncate(fd, 7), -1);
  fs.Close(fd);
  EXPECT_EQ(Contents("f"), "ABcdef");
}

TEST_F(FaultFileSystemTest, KilledRightAfterTheNthWriteWhichMayBeTorn) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's directory
  struct Case {
    int64_t torn;      // bytes of the second write that reach the file; -1: all
    const char* left;  // the file the killed process leaves
  };
  for (const Case& c : {Case{-1, "abcdefgh"}, Case{1, "abcde"}, Case{0, "abcd"}}) {
    auto body = [&] {
      FaultFileSystem fs;
      if (c.torn >= 0) fs.ShortWrite(2, c.torn);
      fs.KillAfterWrites(2);
      // O_TRUNC clears what the previous case left; without it, fgh from the first case would
      // still follow abcde in the second.
      int fd = fs.Open((dir_ / "f").string(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      fs.Write(fd, "abcd", 4);
      fs.Write(fd, "", 0);  // not counted
      fs.Write(fd, "efgh", 4);
      fs.Write(fd, "ijkl", 4);
      // Reached only if the kill did not happen; a normal exit does not satisfy KilledBySignal.
      _exit(0);
    };
    EXPECT_EXIT(body(), ::testing::KilledBySignal(SIGKILL), "") << c.torn;
    EXPECT_EQ(Contents("f"), c.left) << c.torn;
  }
}

TEST_F(FaultFileSystemTest, FaultsFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process reads them
  auto body1 = [&] {
    // Must come before the first file call, because the environment is consulted only once per
    // process.
    setenv("BOXSWEEP_FAULTS", "enospc=3", 1);
    uint16_t h, written = 0;
    if (DosCreate("env.out", h) != 0) _exit(3);
    DosWrite(h, "abcdef", 6, written);
    _exit(written == 3 ? 0 : 1);
  };
  EXPECT_EXIT(body1(), ::testing::ExitedWithCode(0), "");
  auto body2 = [&] {
    setenv("BOXSWEEP_FAULTS", "enospc=3,oops", 1);
    uint16_t h;
    DosCreate("env.out", h);
  };
  EXPECT_EXIT(body2(), ::testing::ExitedWithCode(2),
              "BOXSWEEP_FAULTS: cannot read \"enospc=3,oops\"");
}

}  // namespace
}  // namespace platform
