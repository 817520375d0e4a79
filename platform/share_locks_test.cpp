#include "platform/share_locks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/dos_files.h"
#include "platform/test_support.h"

namespace platform {
namespace {

class ShareLocksTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    MakeFile("STORE", "bytes");
  }

  // TRUE when a plain open of the file could take the lock now (flock, not
  // waiting): what a program outside this one would find.
  bool Free(int operation) {
    int fd = open("STORE", O_RDONLY | O_CLOEXEC);
    bool free = flock(fd, operation | LOCK_NB) == 0;
    close(fd);
    return free;
  }
};

struct ShareCase {
  uint8_t held, asked;
  bool waits;
};

// Readers share with readers; a writer excludes everyone; compatibility mode
// and deny-none take no lock and are never held up.
TEST_F(ShareLocksTest, WhichOpensWaitForWhich) {
  const ShareCase cases[] = {
      {kDenyWrite, kDenyWrite, false},
      {kDenyWrite, kDenyAll, true},
      {kDenyAll, kDenyWrite, true},
      {kDenyAll, kDenyAll, true},
      {kDenyRead, kDenyWrite, true},
      {kDenyAll, kDenyNone, false},
      {kDenyAll, 0, false},
      {kDenyNone, kDenyAll, false},
      {0, kDenyAll, false},
  };
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << int(c.held) << ", asked " << int(c.asked));
    uint16_t first = 0, second = 0;
    ASSERT_EQ(DosOpen("STORE", 2 | c.held, first), 0);
    // The holder lets go a little later; an open that waits for it can only
    // return after that.
    std::atomic<bool> released{false};
    std::thread holder([&] {
      if (c.waits) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      released = true;
      if (c.waits) DosClose(first);
    });
    if (!c.waits) holder.join();
    ASSERT_EQ(DosOpen("STORE", 2 | c.asked, second), 0);
    EXPECT_EQ(released.load(), true);
    if (c.waits) {
      holder.join();
    } else {
      DosClose(first);
    }
    DosClose(second);
  }
}

// The lock belongs to the open file: the commit idiom (duplicate, close the
// duplicate) keeps it, the last close drops it.
TEST_F(ShareLocksTest, HeldUntilTheLastHandleOfTheOpenCloses) {
  uint16_t h = 0, dup = 0;
  ASSERT_EQ(DosOpen("STORE", 2 | kDenyAll, h), 0);
  EXPECT_FALSE(Free(LOCK_SH));
  ASSERT_EQ(DosDuplicate(h, dup), 0);
  ASSERT_EQ(DosClose(dup), 0);
  EXPECT_FALSE(Free(LOCK_SH));
  ASSERT_EQ(DosClose(h), 0);
  EXPECT_TRUE(Free(LOCK_EX));

  ASSERT_EQ(DosOpen("STORE", 0 | kDenyWrite, h), 0);  // a read-only handle
  EXPECT_TRUE(Free(LOCK_SH));
  EXPECT_FALSE(Free(LOCK_EX));
  ASSERT_EQ(DosClose(h), 0);
}

// A run holds its directory with a lock that is no file: the kernel names
// the holder, and the lock goes with the process however it ends (here
// kill -9), leaving nothing behind in the directory.
TEST_F(ShareLocksTest, AHeldDirectoryNamesItsHolderAndIsFreeOnceItDies) {
  const std::string dir = dir_.string();
  const auto entries = [&] {
    return std::distance(std::filesystem::directory_iterator(dir_),
                         std::filesystem::directory_iterator());
  };
  const auto before = entries();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    long holder = -1;
    const char status = HoldDirectory(dir, holder) == 0 ? 'H' : 'F';
    if (write(ready[1], &status, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char status = 0;
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  close(ready[0]);
  EXPECT_EQ(status, 'H');
  EXPECT_EQ(FlockHolder(dir), child);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_NE(flock(fd, LOCK_SH | LOCK_NB), 0) << "the directory is not held";
  EXPECT_EQ(entries(), before);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(FlockHolder(dir), getpid());
  close(fd);
  EXPECT_EQ(FlockHolder(dir), 0);
}

TEST_F(ShareLocksTest, AccessBytesDosDoesNotDefine) {
  uint16_t h = 0xFFFF;
  for (uint8_t access : {0x50, 0x70, 0x08, 0x82}) {
    EXPECT_EQ(DosOpen("STORE", access, h), 12) << int(access);
  }
  EXPECT_TRUE(Free(LOCK_EX)) << "a refused open leaves no lock behind";
}

TEST_F(ShareLocksTest, CreateNewRefusesAnExistingNameAndALink) {
  uint16_t h = 0xFFFF;
  EXPECT_EQ(DosCreateNew("STORE", h), kFileExists);
  EXPECT_EQ(Contents("STORE"), "bytes");
  ASSERT_EQ(symlink("elsewhere", (dir_ / "LINK").c_str()), 0);
  EXPECT_EQ(DosCreateNew("LINK", h), kFileExists);
  EXPECT_FALSE(Exists("elsewhere"));
  ASSERT_EQ(DosCreateNew("NEW", h), 0);
  uint16_t written = 0;
  ASSERT_EQ(DosWrite(h, "x", 1, written), 0);
  ASSERT_EQ(DosClose(h), 0);
  EXPECT_EQ(Contents("NEW"), "x");
}

}  // namespace
}  // namespace platform
