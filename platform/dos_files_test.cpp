/*
 * Checks the DOS file services against real files in a temporary directory, comparing status
 * codes, counts, positions and the bytes left on the host. Most tests go through a fixture whose
 * small helpers expect success, so a test body spells out only the failures and numbers it is
 * about. Disk faults and flush counts come from a substitute file system installed with
 * SetFileSystem; whatever is installed stays in force for later service calls until it is replaced
 * or teardown removes it. The errno table at the end needs no files and runs without the fixture.
 */
#include "platform/dos_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fault_file_system.h"
#include "platform/test_support.h"

namespace platform {
namespace {

// Passes everything to POSIX and counts the fsync calls; notes the ranges
// handed to the write-back.
class SyncCounter final : public PassThroughFileSystem {
 public:
  // Counts before the host answers, so a flush that fails is counted too.
  int Sync(int fd) override {
    ++syncs;
    return posix.Sync(fd);
  }
  // Notes the range as text, offset then count: 2 and 5 become "2+5", the form used in the hint
  // column of the write-back test. It is noted before the host answers, so a range the host
  // refuses still appears.
  int StartWriteBack(int fd, off_t offset, off_t count) override {
    hints.push_back(std::to_string(offset) + "+" + std::to_string(count));
    return posix.StartWriteBack(fd, offset, count);
  }
  // Never reset within a test, so expectations compare running totals.
  int syncs = 0;
  std::vector<std::string> hints;
};

class DosFilesTest : public TempDirTest {
 protected:
  // Also runs after a failed ASSERT has left a test body early with its own file system still
  // installed, so that one is taken out before the base class tears down.
  void TearDown() override {
    SetFileSystem(nullptr);
    TempDirTest::TearDown();
  }

  // Uses EXPECT, since a fatal assertion cannot stand in a function that returns a value. After a
  // failed create the caller goes on with 0xFFFF, which later calls report as a bad handle.
  uint16_t Create(const char* name) {
    uint16_t h = 0xFFFF;
    EXPECT_EQ(DosCreate(name, h), 0) << name;
    return h;
  }

  // Expects status 0 even when the disk is full, because a short write is told only by the
  // returned count. The length is cast to 16 bits, so bytes must stay below 65536, and an empty
  // string would cut the file instead of writing nothing.
  uint16_t Write(uint16_t h, const std::string& bytes) {
    uint16_t written = 0xFFFF;
    EXPECT_EQ(DosWrite(h, bytes.data(), static_cast<uint16_t>(bytes.size()), written), 0);
    return written;
  }

  // For seeks that must succeed. Seek(h, 1, 0) moves nothing and so serves to ask for the current
  // position.
  uint32_t Seek(uint16_t h, uint8_t origin, int32_t offset) {
    uint32_t pos = 0xFFFFFFFF;
    EXPECT_EQ(DosSeek(h, origin, offset, pos), 0);
    return pos;
  }

  // A member rather than a local, so it outlives the test body and is still there when TearDown
  // uninstalls it.
  FaultFileSystem faults_;
};

TEST_F(DosFilesTest, CreateWriteSeekReadClose) {
  uint16_t h = Create("DATA.BIN");
  EXPECT_EQ(Write(h, "hello world"), 11);
  EXPECT_EQ(Seek(h, 2, -5), 6u);  // 5 bytes before the end
  char buf[16] = {};
  uint16_t read = 0;
  EXPECT_EQ(DosRead(h, buf, sizeof buf, read), 0);
  EXPECT_EQ(std::string(buf, read), "world");
  EXPECT_EQ(DosRead(h, buf, sizeof buf, read), 0);
  EXPECT_EQ(read, 0);                // the end
  EXPECT_EQ(Seek(h, 0, 100), 100u);  // beyond the end is allowed
  EXPECT_EQ(DosClose(h), 0);
  // Moving to 100 wrote nothing, so the file still ends after its 11 bytes.
  EXPECT_EQ(Contents("DATA.BIN"), "hello world");

  // Opened again under another case, for reading only: writing is denied.
  ASSERT_EQ(DosOpen("data.bin", 0, h), 0);
  // Starts nonzero so that the 0 below proves a refused write sets the count.
  uint16_t written = 7;
  EXPECT_EQ(DosWrite(h, "x", 1, written), 5);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(DosClose(h), 0);
  ASSERT_EQ(DosOpen("DATA.BIN", 1, h), 0);  // write only: reading is denied
  EXPECT_EQ(DosRead(h, buf, 1, read), 5);
  EXPECT_EQ(DosClose(h), 0);
  EXPECT_EQ(DosClose(h), 6);  // no longer open
}

TEST_F(DosFilesTest, OpenFailures) {
  MakeFile("dir/file", "x");
  MakeFile("ro", "keep");
  chmod((dir_ / "ro").c_str(), 0444);
  struct Case {
    const char* name;
    uint8_t access;
    uint16_t status;
  };
  // A missing file gives 2 but a missing directory on the way gives 3. Access 3 is no valid mode
  // in the low three bits; 0x42 is mode 2 with share mode 4 in bits 4..6, and is the one row that
  // opens.
  const Case cases[] = {
      {"missing", 2, 2}, {"nodir\\file", 2, 3}, {"dir", 0, 5},         {"DIR", 2, 5},
      {"E:file", 0, 15}, {"dir\\file", 3, 12},  {"dir\\file", 0x42, 0}  // sharing bits
  };
  for (const Case& c : cases) {
    uint16_t h = 0xFFFF;
    EXPECT_EQ(DosOpen(c.name, c.access, h), c.status) << c.name << " " << int(c.access);
    if (c.status == 0) DosClose(h);
  }
  uint16_t h;
  EXPECT_EQ(DosCreate("ro", h), 5);  // not emptied, not even by root
  // The permissions that count for a create are those of the link's target; DosDelete, by
  // contrast, looks at the link itself.
  symlink("ro", (dir_ / "rolink").c_str());
  EXPECT_EQ(DosCreate("rolink", h), 5);  // nor through a link
  EXPECT_EQ(Contents("ro"), "keep");
  EXPECT_EQ(DosCreate("dir", h), 5);
  EXPECT_EQ(DosCreate("nodir\\new", h), 3);
  uint16_t read;
  char c;
  EXPECT_EQ(DosRead(0xFFFF, &c, 1, read), 6);
  EXPECT_EQ(DosRead(999, &c, 1, read), 6);
}

TEST_F(DosFilesTest, ZeroByteWriteEndsTheFileAtThePosition) {
  uint16_t h = Create("cut");
  Write(h, "0123456789");
  Seek(h, 0, 4);
  uint16_t written = 9;
  EXPECT_EQ(DosWrite(h, "", 0, written), 0);
  EXPECT_EQ(written, 0);
  // Position and end must both be 4: the cut moves the end to the position and leaves the position
  // alone.
  EXPECT_EQ(Seek(h, 1, 0), 4u);
  EXPECT_EQ(Seek(h, 2, 0), 4u);
  DosClose(h);
  EXPECT_EQ(Contents("cut"), "0123");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // on a device it does nothing
  EXPECT_EQ(DosWrite(static_cast<uint16_t>(fds[1]), "", 0, written), 0);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(DosFilesTest, SeekLimits) {
  uint16_t h = Create("s");
  Write(h, "0123456789");
  Seek(h, 0, 3);
  struct Case {
    uint8_t origin;
    int32_t offset;
    uint16_t status;
  };
  // Worked from position 3 in a 10-byte file: 3 - 4 and 10 - 11 both give -1, one below the lowest
  // position, and 3 + INT32_MAX lies 3 above the highest.
  const Case cases[] = {
      {0, -1, 25},        {1, -4, 25},        {2, -11, 25},  // before the start
      {1, INT32_MAX, 25}, {2, INT32_MAX, 25},                // beyond 2 GiB - 1
      {3, 0, 1},                                             // no such origin
  };
  for (const Case& c : cases) {
    // A refused seek must leave this value untouched as well as the file position.
    uint32_t pos = 77;
    EXPECT_EQ(DosSeek(h, c.origin, c.offset, pos), c.status) << int(c.origin) << " " << c.offset;
    EXPECT_EQ(pos, 77u);
    EXPECT_EQ(Seek(h, 1, 0), 3u) << "the position stays";
  }
  // 3 + (INT32_MAX - 3) lands exactly on the highest position allowed, so the limit itself is
  // included.
  EXPECT_EQ(Seek(h, 1, INT32_MAX - 3), uint32_t{INT32_MAX});
  DosClose(h);
}

TEST_F(DosFilesTest, ShortWritesAreFewerBytesWritten) {
  struct Case {
    const char* faults;
    uint16_t written;  // of a 10-byte write
  };
  const Case cases[] = {
      {"short_write=1:3", 3}, {"short_write=1", 5}, {"short_write=1:0", 0}, {"enospc=4", 4},
      {"enospc=0", 0},        {"efbig=7", 7},       {"efbig=0", 0},
  };
  for (const Case& c : cases) {
    std::string error;
    // One faults_ object serves all rows, so the expected counts hold only if Parse replaces the
    // faults of the row before: a leftover enospc=0 would turn the 7 of efbig=7 into 0.
    ASSERT_TRUE(faults_.Parse(c.faults, error)) << error;
    SetFileSystem(&faults_);
    // Creating the name again empties what the previous row wrote, so Contents below shows this
    // row's bytes alone.
    uint16_t h = Create("out");
    uint16_t written = 99;
    EXPECT_EQ(DosWrite(h, "0123456789", 10, written), 0) << c.faults;
    EXPECT_EQ(written, c.written) << c.faults;
    DosClose(h);
    SetFileSystem(nullptr);
    EXPECT_EQ(Contents("out"), std::string("0123456789").substr(0, c.written)) << c.faults;
  }
}

TEST_F(DosFilesTest, FullDiskCountsAcrossWritesAndFiles) {
  // The 12 bytes of room are shared by both files: a takes 8, b gets the last 4 of its 8, and the
  // next write to a gets 0.
  faults_.FullDiskAfter(12);
  SetFileSystem(&faults_);
  uint16_t a = Create("a"), b = Create("b");
  EXPECT_EQ(Write(a, "12345678"), 8);
  EXPECT_EQ(Write(b, "12345678"), 4);
  EXPECT_EQ(Write(a, "1"), 0);
  faults_.Clear();
  EXPECT_EQ(Write(a, "9"), 1);  // room again
  DosClose(a);
  DosClose(b);
  EXPECT_EQ(Contents("a"), "123456789");
  EXPECT_EQ(Contents("b"), "1234");
}

TEST_F(DosFilesTest, FailingReadInAByteRange) {
  MakeFile("f", "0123456789abcdef");
  // The bad range is bytes 4 to 7; the end, 8, is outside it. A read from 0 stops short at 4 with
  // status 0, and only the next read, starting on a bad byte, reports the fault.
  faults_.FailReads(4, 8);
  SetFileSystem(&faults_);
  uint16_t h;
  ASSERT_EQ(DosOpen("f", 0, h), 0);
  char buf[16];
  uint16_t read = 0;
  EXPECT_EQ(DosRead(h, buf, 10, read), 0);
  EXPECT_EQ(std::string(buf, read), "0123");  // the bytes before the bad range
  EXPECT_EQ(DosRead(h, buf, 10, read), kReadFault);
  EXPECT_EQ(read, 0);
  Seek(h, 0, 8);
  EXPECT_EQ(DosRead(h, buf, 10, read), 0);
  EXPECT_EQ(std::string(buf, read), "89abcdef");
  DosClose(h);
}

TEST_F(DosFilesTest, ClosingADuplicateCommitsTheFile) {
  SyncCounter counter;
  SetFileSystem(&counter);
  uint16_t h = Create("c"), d = 0, e = 0;
  EXPECT_EQ(DosClose(Create("plain")), 0);
  EXPECT_EQ(counter.syncs, 0) << "a handle never duplicated closes without a commit";

  ASSERT_EQ(DosDuplicate(h, d), 0);
  EXPECT_NE(d, h);
  Write(d, "ab");
  EXPECT_EQ(DosClose(d), 0);
  EXPECT_EQ(counter.syncs, 1);
  ASSERT_EQ(DosDuplicate(h, d), 0);
  ASSERT_EQ(DosDuplicate(h, e), 0);
  // Three handles now share the file. Closing h flushes (2), then e (3), then d (4).
  EXPECT_EQ(DosClose(h), 0);  // the original, while its duplicates are open
  EXPECT_EQ(counter.syncs, 2);
  EXPECT_EQ(DosClose(e), 0);
  EXPECT_EQ(DosClose(d), 0);  // made by a duplicate, also as the last one
  EXPECT_EQ(counter.syncs, 4);

  // A handle number used again by a plain open is plain again.
  uint16_t again = Create("c2");
  // A duplicate mark left on a reused handle number would show here as a fifth flush.
  EXPECT_EQ(DosClose(again), 0);
  EXPECT_EQ(counter.syncs, 4);
  EXPECT_EQ(Contents("c"), "ab");
}

// The write-back is a hint: it reaches the host through the fault file
// system whatever faults are set, commits nothing, changes no byte, and is
// answered 0 also where the host refuses it; only a handle that is not open
// is told.
TEST_F(DosFilesTest, StartingTheWriteBackIsAHintThatChangesNothing) {
  SyncCounter counter;
  // Wraps the counter, so a hint is noted only if the fault layer passes it on.
  FaultFileSystem faults(counter);
  std::string error;
  ASSERT_TRUE(faults.Parse("fsync,enospc=0,eio_read=0-100", error)) << error;
  // The file is written through the counter alone, since enospc=0 would let no byte through. The
  // duplicate is closed that way too, as the fsync fault would fail its commit.
  SetFileSystem(&counter);
  const uint16_t h = Create("DATA.BIN");
  EXPECT_EQ(Write(h, "hello world"), 11);
  SetFileSystem(&faults);
  int pipe_ends[2];
  // The pipe must be made before the duplicate is closed: the host hands out the lowest free
  // number, so a later pipe could take the one in closed and that row would meet an open handle.
  ASSERT_EQ(pipe(pipe_ends), 0);
  uint16_t closed = 0;
  ASSERT_EQ(DosDuplicate(h, closed), 0);
  SetFileSystem(&counter);
  EXPECT_EQ(DosClose(closed), 0);
  SetFileSystem(&faults);
  // A zero count and a negative offset are answered 0 without reaching the host, while the range
  // for the closed handle does reach it before 6 comes back.
  struct Case {
    const char* what;
    uint16_t handle;
    int32_t offset, count;
    uint16_t status;
    const char* hint;  // what reaches the host; "" nothing
  } const cases[] = {
      {"a range of the file", h, 2, 5, 0, "2+5"},
      {"a range beyond its end", h, 100, 4096, 0, "100+4096"},
      {"a pipe", static_cast<uint16_t>(pipe_ends[1]), 0, 10, 0, "0+10"},
      {"a handle that is closed", closed, 0, 10, 6, "0+10"},
      {"nothing to write", h, 0, 0, 0, ""},
      {"a place before the file", h, -1, 10, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    counter.hints.clear();
    EXPECT_EQ(DosStartWriteBack(c.handle, c.offset, c.count), c.status);
    EXPECT_EQ(counter.hints,
              c.hint[0] ? std::vector<std::string>{c.hint} : std::vector<std::string>{});
  }
  EXPECT_EQ(counter.syncs, 1) << "only the commit of the duplicate";
  SetFileSystem(nullptr);
  EXPECT_EQ(DosClose(h), 0);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  EXPECT_EQ(Contents("DATA.BIN"), "hello world");
}

TEST_F(DosFilesTest, FailedCommitIsAWriteFault) {
  faults_.FailSync(true);
  SetFileSystem(&faults_);
  uint16_t h = Create("c"), d;
  ASSERT_EQ(DosDuplicate(h, d), 0);
  EXPECT_EQ(DosClose(d), kWriteFault);
  // With d gone, h is the only handle left and closes without a flush, so it succeeds although
  // syncs still fail.
  EXPECT_EQ(DosClose(h), 0);
  uint16_t read;
  char c;
  EXPECT_EQ(DosRead(d, &c, 1, read), 6) << "closed all the same";
}

TEST_F(DosFilesTest, Delete) {
  MakeFile("Mail/ATTACH.TXT", "a");
  MakeFile("ro", "r");
  chmod((dir_ / "ro").c_str(), 0444);
  MakeFile("target", "t");
  // Read-only on purpose: if deleting the link looked at its target, the answer would be 5 instead
  // of 0.
  chmod((dir_ / "target").c_str(), 0444);
  symlink("target", (dir_ / "link").c_str());
  symlink("nowhere", (dir_ / "dangling").c_str());
  struct Case {
    const char* name;
    uint16_t status;
    const char* gone;  // the host name that no longer exists, if any
  };
  const Case cases[] = {
      {"missing", 2, nullptr},     {"nodir\\x", 3, nullptr},
      {"Mail", 5, nullptr},        {"ro", 5, nullptr},  // read-only, also for root
      {"E:ro", 15, nullptr},       {"mail\\attach.txt", 0, "Mail/ATTACH.TXT"},
      {"LINK", 0, "link"},  // the link itself, not its read-only target
      {"dangling", 0, "dangling"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DosDelete(c.name), c.status) << c.name;
    if (c.gone != nullptr) {
      EXPECT_FALSE(Exists(c.gone)) << c.name;
    }
  }
  EXPECT_TRUE(Exists("ro"));
  EXPECT_EQ(Contents("target"), "t");
  EXPECT_TRUE(Exists("Mail"));
}

TEST_F(DosFilesTest, CreateNewMakesOnlyNewOwnerOnlyFiles) {
  MakeFile("taken", "keep");
  MakeFile("elsewhere", "target");
  symlink("elsewhere", (dir_ / "link").c_str());
  symlink("nowhere", (dir_ / "dangling").c_str());
  struct Case {
    const char* name;
    uint16_t status;
  };
  // Nothing that exists is opened, emptied or followed: a link planted at the
  // name, even one to a place that does not exist yet, is refused.
  const Case cases[] = {{"TAKEN", 80}, {"link", 80}, {"dangling", 80}, {"nodir\\new", 3}};
  for (const Case& c : cases) {
    uint16_t h = 0xFFFF;
    EXPECT_EQ(DosCreateNew(c.name, h), c.status) << c.name;
  }
  EXPECT_EQ(Contents("taken"), "keep");
  EXPECT_EQ(Contents("elsewhere"), "target");
  // An open that followed the dangling link while creating would have made this file.
  EXPECT_FALSE(Exists("nowhere"));

  // With no mask, the 0600 checked below can come only from DosCreateNew itself. The mask belongs
  // to the whole process, so it is put back right after the call.
  const mode_t mask = umask(0);
  uint16_t h = 0xFFFF;
  ASSERT_EQ(DosCreateNew("fresh", h), 0);
  umask(mask);
  EXPECT_EQ(Write(h, "new"), 3);
  DosClose(h);
  struct stat st;
  ASSERT_EQ(lstat((dir_ / "fresh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Contents("fresh"), "new");

  // What DosCreateNew made is private; a file others may read, or one with
  // a second name, is not.
  auto privateFile = [](const char* name) {
    uint16_t handle = 0;
    EXPECT_EQ(DosOpen(name, 0, handle), 0) << name;
    const bool result = DosPrivateFile(handle);
    DosClose(handle);
    return result;
  };
  EXPECT_TRUE(privateFile("fresh"));
  chmod((dir_ / "taken").c_str(), 0640);
  EXPECT_FALSE(privateFile("taken"));
  // A hard link leaves the mode at 0600, so the second name alone turns the earlier TRUE into
  // FALSE.
  ASSERT_EQ(link((dir_ / "fresh").c_str(), (dir_ / "second").c_str()), 0);
  EXPECT_FALSE(privateFile("fresh"));
}

TEST(DosErrorFromErrnoTest, Table) {
  struct Case {
    int err;
    IoKind kind;
    uint16_t code;
  };
  const IoKind kO = IoKind::kOther, kR = IoKind::kRead, kW = IoKind::kWrite;
  // EIO appears once for each kind, as its code depends on what the call was doing: 30, 29 or 31.
  // ENOTSUP stands for the values without a DOS counterpart, which fall to 31.
  const Case cases[] = {
      {0, kO, 0},        {ENOENT, kO, 2},  {ENOTDIR, kO, 3}, {ENAMETOOLONG, kO, 3},
      {EMFILE, kO, 4},   {ENFILE, kO, 4},  {EACCES, kO, 5},  {EPERM, kO, 5},
      {EROFS, kO, 5},    {EISDIR, kO, 5},  {EBADF, kO, 6},   {ENOMEM, kO, 8},
      {EINVAL, kO, 1},   {EXDEV, kO, 17},  {EIO, kR, 30},    {EIO, kW, 29},
      {EIO, kO, 31},     {ENOSPC, kW, 29}, {EPIPE, kW, 29},  {ENOEXEC, kO, 11},
      {ENOTSUP, kO, 31}, {EEXIST, kO, 80},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DosErrorFromErrno(c.err, c.kind), c.code) << std::strerror(c.err);
  }
}

}  // namespace
}  // namespace platform
