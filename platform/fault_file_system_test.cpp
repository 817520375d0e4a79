#include "platform/fault_file_system.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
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
  const Case cases[] = {
      {"", true},
      {"short_write=3", true},
      {"short_write=3:10,enospc=0,efbig=100,eio_read=5-9,fsync,path=x.msg", true},
      {"kill_after_writes=7,short_write=7:1", true},
      {"stop_after_unlinks=3", true},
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
      {"stop_after_unlinks=0", false},
      {"kill_after_writes", false},
      {"path=", false},
      {"power_cut=3", true},
      {"power_cut=3:17,path=x.msg", true},
      {"power_cut=0", false},
      {"power_cut=", false},
      {"power_cut=3:", false},
      {"power_cut=3:x", false},
      {"no_map,path=x-redo", true},
      {"no_map=1", false},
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

// A file grown ahead for a mapping meets a full disk and the size limit at
// the growth, all of it or nothing, and what is copied into its mapping is in
// the file; under no_map nothing is mapped.
TEST_F(FaultFileSystemTest, AnAllocationMeetsTheFullDiskAndTheSizeLimitAsAWriteWould) {
  struct Case {
    const char* faults;
    off_t fits, fails;  // sizes the file may and may not be grown to
    int error;
  } const cases[] = {
      {"enospc=100", 100, 101, ENOSPC},
      {"efbig=64", 64, 65, EFBIG},
      {"path=other,enospc=0", 4096, 4096, 0},  // not this file's faults
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    FaultFileSystem fs;
    std::string error;
    ASSERT_TRUE(fs.Parse(c.faults, error)) << error;
    std::filesystem::remove(dir_ / "f");
    const int fd = fs.Open((dir_ / "f").string(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fs.Allocate(fd, 0, c.fits / 2), 0);
    if (c.error != 0) {
      errno = 0;
      EXPECT_EQ(fs.Allocate(fd, 0, c.fails), -1);
      EXPECT_EQ(errno, c.error);
      EXPECT_EQ(std::filesystem::file_size(dir_ / "f"), uintmax_t(c.fits / 2)) << "nothing grown";
    }
    // What was allocated before is not counted again.
    ASSERT_EQ(fs.Allocate(fd, 0, c.fits), 0);
    EXPECT_EQ(std::filesystem::file_size(dir_ / "f"), uintmax_t(c.fits));
    std::unique_ptr<FileMapping> map = fs.Map(fd, 1 << 20);
    ASSERT_NE(map, nullptr);
    std::memcpy(map->data(), "mapped", 6);
    map->Wrote(0, 6);
    map.reset();
    fs.Close(fd);
    EXPECT_EQ(Contents("f"), "mapped" + std::string(c.fits - 6, '\0'));
  }
  FaultFileSystem fs;
  fs.FailMaps(true);
  const int fd = fs.Open((dir_ / "f").string(), O_RDWR, 0);
  errno = 0;
  EXPECT_EQ(fs.Map(fd, 4096), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  fs.Close(fd);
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

// The crash mode: a file written through it, what its trace leaves after a
// power cut at each point.
class CrashModeTest : public TempDirTest {
 protected:
  std::string P(const char* name) const { return (dir_ / name).string(); }
  void Put(const char* name, const std::string& bytes) const {
    std::ofstream(P(name), std::ios::binary) << bytes;
  }
  int Write(FaultFileSystem& fs, int fd, off_t at, const std::string& bytes) const {
    fs.Seek(fd, at, SEEK_SET);
    return static_cast<int>(fs.Write(fd, bytes.data(), bytes.size()));
  }
};

TEST_F(CrashModeTest, OnlyWhatASyncMadeDurableIsSureToSurvive) {
  Put("old", "old bytes");
  Put("gone", "deleted");
  Put("from", "renamed");
  FaultFileSystem fs;
  fs.TraceCrashes();
  const int old = fs.Open(P("old"), O_RDWR, 0);
  Write(fs, old, 0, "new");                                              // 1
  fs.Sync(old);                                                          // 2
  Write(fs, old, 4, "BYTES");                                            // 3: never synced
  const int made = fs.Open(P("made"), O_RDWR | O_CREAT | O_EXCL, 0600);  // 4
  Write(fs, made, 0, "made");                                            // 5
  fs.Sync(made);                    // 6: its bytes, not its name
  fs.Unlink(P("gone"));             // 7
  fs.Rename(P("from"), P("to"));    // 8
  fs.SyncDirectory(dir_.string());  // 9: the names
  fs.Close(old);
  fs.Close(made);
  CrashTrace& trace = *fs.Trace();
  ASSERT_EQ(trace.Points(), 9u);
  struct Case {
    uint32_t point;
    uint64_t seed;
    const char* old;
    bool made, gone, from, to;
  } const cases[] = {
      {0, 0, "old bytes", false, true, true, false},
      {0, 1, "old bytes", false, true, true, false},
      {1, 0, "old bytes", false, true, true, false},  // written, not synced
      {1, 1, "new bytes", false, true, true, false},  // as a kill leaves it
      {2, 0, "new bytes", false, true, true, false},
      {3, 0, "new bytes", false, true, true, false},
      {3, 1, "new BYTES", false, true, true, false},
      {6, 0, "new bytes", false, true, true, false},  // a synced file whose name is lost
      {8, 0, "new bytes", false, true, true, false},
      {8, 1, "new BYTES", true, false, false, true},
      {9, 0, "new bytes", true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("after change " + std::to_string(c.point) + ", seed " + std::to_string(c.seed));
    ASSERT_TRUE(trace.Write(c.point, c.seed));
    EXPECT_EQ(Contents("old"), c.old);
    EXPECT_EQ(Exists("made"), c.made);
    if (c.made) EXPECT_EQ(Contents("made"), c.point >= 6 ? "made" : "");
    EXPECT_EQ(Exists("gone"), c.gone);
    if (c.gone) EXPECT_EQ(Contents("gone"), "deleted");
    EXPECT_EQ(Exists("from"), c.from);
    EXPECT_EQ(Exists("to"), c.to);
    if (c.to) EXPECT_EQ(Contents("to"), "renamed");
  }
  EXPECT_EQ(trace.Choices(2), 0u) << "all synced: one outcome";
  EXPECT_GT(trace.Choices(8), 0u);
  // Any subset of the unsynced name changes: over the seeds each one is
  // kept and lost, on its own.
  std::set<std::string> seen;
  for (uint64_t seed = 2; seed < 200; ++seed) {
    ASSERT_TRUE(trace.Write(8, seed));
    seen.insert(std::string(Exists("made") ? "m" : "-") + (Exists("gone") ? "g" : "-") +
                (Exists("to") ? "t" : "-"));
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST_F(CrashModeTest, UnsyncedSectorsSurviveInAnySubsetTornAndReordered) {
  const std::string before(2048, '.');
  Put("f", before);
  FaultFileSystem fs;
  fs.TraceCrashes(512);
  const int fd = fs.Open(P("f"), O_RDWR, 0);
  Write(fs, fd, 0, std::string(2048, 'a'));  // four sectors
  Write(fs, fd, 0, std::string(512, 'b'));   // over the first one again
  fs.Truncate(fd, 1536);
  fs.Close(fd);
  CrashTrace& trace = *fs.Trace();
  std::set<std::string> firstSector, sizes;
  bool torn = false, someLost = false, someKept = false;
  for (uint64_t seed = 2; seed < 400; ++seed) {
    ASSERT_TRUE(trace.Write(trace.Points(), seed));
    const std::string after = Contents("f");
    ASSERT_TRUE(after.size() == 2048 || after.size() == 1536) << after.size();
    sizes.insert(std::to_string(after.size()));
    for (size_t s = 0; s < after.size(); s += 512) {
      const std::string sector = after.substr(s, 512);
      size_t changes = 0;
      for (size_t i = 1; i < sector.size(); ++i) changes += sector[i] != sector[i - 1];
      // A sector is old, new, or torn once: new bytes, then the rest old.
      ASSERT_LE(changes, 1u) << "sector " << s / 512;
      torn = torn || changes == 1;
      someLost = someLost || sector[0] == '.';
      someKept = someKept || sector[0] != '.';
      if (s == 0) firstSector.insert(std::string(1, sector[0]));
    }
  }
  EXPECT_TRUE(torn && someLost && someKept);
  // Of the two writes to the first sector, either may come last.
  EXPECT_EQ(firstSector, (std::set<std::string>{".", "a", "b"}));
  EXPECT_EQ(sizes.size(), 2u) << "the cut is kept or lost";
}

// What is copied into a mapping is a change as a write is, and the growth of
// the file before it one of its size: a power cut keeps them only once synced.
TEST_F(CrashModeTest, WritesThroughAMappingAndTheGrowthBeforeThemAreChanges) {
  FaultFileSystem fs;
  fs.TraceCrashes();
  const int fd = fs.Open(P("log"), O_RDWR | O_CREAT | O_EXCL, 0600);  // 1
  ASSERT_EQ(fs.Allocate(fd, 0, 1024), 0);                             // 2
  std::unique_ptr<FileMapping> map = fs.Map(fd, 1 << 20);
  ASSERT_NE(map, nullptr);
  std::memcpy(map->data(), "abc", 3);
  map->Wrote(0, 3);  // 3
  fs.SyncData(fd);   // 4
  std::memcpy(map->data() + 3, "def", 3);
  map->Wrote(3, 3);                 // 5
  fs.SyncDirectory(dir_.string());  // 6: the name
  map.reset();
  fs.Close(fd);
  CrashTrace& trace = *fs.Trace();
  ASSERT_EQ(trace.Points(), 6u);
  const std::string zeros(1024, '\0');
  struct Case {
    uint32_t point;
    uint64_t seed;
    std::string bytes;
  } const cases[] = {
      {2, 1, zeros},
      {3, 1, "abc" + zeros.substr(3)},
      {6, 0, "abc" + zeros.substr(3)},
      {6, 1, "abcdef" + zeros.substr(6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("after change " + std::to_string(c.point) + ", seed " + std::to_string(c.seed));
    ASSERT_TRUE(trace.Write(c.point, c.seed));
    EXPECT_EQ(Contents("log"), c.bytes);
  }
  // Before the sync a cut may keep the empty file it made or the grown one.
  std::set<size_t> sizes;
  for (uint64_t seed = 2; seed < 100; ++seed) {
    ASSERT_TRUE(trace.Write(3, seed));
    if (Exists("log")) sizes.insert(Contents("log").size());
  }
  EXPECT_EQ(sizes, (std::set<size_t>{0, 1024}));
}

// As BOXSWEEP_FAULTS sets it (EnvironmentFaults reads the variable with Parse).
TEST_F(CrashModeTest, APowerCutAtAChosenChangeLeavesOnlyWhatWasMadeDurable) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's directory
  struct Case {
    const char* faults;
    bool there;
  } const cases[] = {
      // Created, written and committed, but its directory never was.
      {"power_cut=3:0", false},
      {"power_cut=4:0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    std::filesystem::remove(P("cut.out"));
    auto body = [&] {
      FaultFileSystem fs;
      std::string error;
      if (!fs.Parse(c.faults, error)) _exit(2);
      SetFileSystem(&fs);
      uint16_t h = 0, d = 0, written = 0;
      if (DosCreateNew(P("cut.out").c_str(), h) != 0) _exit(3);  // 1
      DosWrite(h, "abc", 3, written);                            // 2
      DosDuplicate(h, d);
      DosClose(d);                               // 3: the commit
      DosCommitDirectory(P("cut.out").c_str());  // 4
      _exit(0);
    };
    EXPECT_EXIT(body(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(Exists("cut.out"), c.there);
    if (c.there) EXPECT_EQ(Contents("cut.out"), "abc");
  }
}

}  // namespace
}  // namespace platform
