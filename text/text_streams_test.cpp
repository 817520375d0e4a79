/*
 * Checks text output and input on real files in a temporary directory, through handles opened by
 * the DOS file layer, by comparing the bytes on disk and the lines returned. The fixture starts
 * storage and streams for each test and ties closing a handle to dropping its read-ahead. Some
 * tests install another file system that records writes or makes calls fail; this is process-wide
 * state, so it has to be taken out before the next file call once its object is gone. Fatal write
 * errors run in a child process, whose exit code and standard error are matched.
 */
#include "text/text_streams.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "errors/report_capture.h"
#include "errors/termination.h"
#include "platform/dos_files.h"
#include "platform/fault_file_system.h"
#include "platform/file_system.h"
#include "platform/heap.h"
#include "storage/dos_storage.h"

namespace {

namespace fs = std::filesystem;

// A string that fills its array has no terminator, so the length comes from Length and not from a
// search for a NUL.
std::string Text(ConstStr s) { return std::string(s.data(), Length(s)); }

// Passes every call to the POSIX file system and keeps the bytes of each
// write, so that a test sees the DOS writes one by one; every write fails
// while fail_writes is set.
class RecordingFileSystem : public platform::FileSystem {
 public:
  // Descriptor and bytes of each write in call order, noted before the write is passed on: they
  // show what was asked for, not how much the system took.
  std::vector<std::pair<int, std::string>> writes;
  bool fail_writes = false;

  int Open(const std::string& path, int flags, int mode) override {
    return inner().Open(path, flags, mode);
  }
  int Close(int fd) override { return inner().Close(fd); }
  ssize_t Read(int fd, void* buffer, size_t count) override {
    return inner().Read(fd, buffer, count);
  }
  ssize_t Write(int fd, const void* buffer, size_t count) override {
    // Fails the way POSIX does, with -1 and errno set, and returns before the recording, so writes
    // holds no attempt that was refused here.
    if (fail_writes) {
      errno = EIO;
      return -1;
    }
    writes.emplace_back(fd, std::string(static_cast<const char*>(buffer), count));
    return inner().Write(fd, buffer, count);
  }
  off_t Seek(int fd, off_t offset, int whence) override { return inner().Seek(fd, offset, whence); }
  int Truncate(int fd, off_t length) override { return inner().Truncate(fd, length); }
  int Sync(int fd) override { return inner().Sync(fd); }
  int Dup(int fd) override { return inner().Dup(fd); }
  int Unlink(const std::string& path) override { return inner().Unlink(path); }

 private:
  // Names the POSIX file system directly. Forwarding to whatever is installed would lead back to
  // the recorder itself, and the call would never end.
  static platform::FileSystem& inner() { return platform::PosixFileSystem(); }
};

class TextStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitDosStorage();
    StartTextStreams();
    // The random number keeps test processes that run side by side out of each other's directory.
    // The fault tests also use this directory name to pick the paths they disturb.
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("text_streams_" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Comes before the closing: a test's own file system is a local object that is already
    // destroyed here, and Close would call into it.
    platform::SetFileSystem(nullptr);
    for (uint16_t h : open_) Close(h);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string MakeFile(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before the path is handed out. Binary mode keeps CR, LF and Ctrl-Z as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  uint16_t Open(const std::string& path, uint8_t access = 0) {
    uint16_t h = 0;
    EXPECT_EQ(platform::DosOpen(path.c_str(), access, h), 0) << path;
    open_.push_back(h);
    return h;
  }
  uint16_t Create(const std::string& name) {
    uint16_t h = 0;
    EXPECT_EQ(platform::DosCreate((dir_ / name).string().c_str(), h), 0);
    open_.push_back(h);
    return h;
  }
  // Closes the handle as the file services do: the read-ahead goes with it.
  void Close(uint16_t h) {
    std::erase(open_, h);
    platform::DosClose(h);
    DropReadBuffer(h);
  }
  static std::string Line(uint16_t h, size_t capacity = 300) {
    // The filler makes an untouched buffer visible: if ReadStr stored nothing, the result would be
    // a row of # and not pass for an empty line.
    std::vector<char> s(capacity, '#');
    ReadStr(h, s);
    return Text(s);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  std::vector<uint16_t> open_;
};

// Both sides of the limit are covered: 254 characters and CR LF make one write of 256 bytes, while
// 255 characters go out alone and the line end follows in a second write.
TEST_F(TextStreamsTest, WriteLnJoinsTheLineEndUpTo254Characters) {
  struct Case {
    std::string text;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {"", {"\r\n"}},
      {"abc", {"abc\r\n"}},
      {std::string(254, 'x'), {std::string(254, 'x') + "\r\n"}},
      {std::string(255, 'x'), {std::string(255, 'x'), "\r\n"}},
      {std::string(300, 'x'), {std::string(300, 'x'), "\r\n"}},
  };
  for (const Case& c : cases) {
    RecordingFileSystem recorder;
    platform::SetFileSystem(&recorder);
    const uint16_t h = Create("out.txt");
    // The span takes in the terminator, so even the empty text is a span of one character.
    WriteLn(h, ConstStr(c.text.c_str(), c.text.size() + 1));
    platform::SetFileSystem(nullptr);
    std::vector<std::string> writes;
    for (const auto& [fd, bytes] : recorder.writes) {
      // The recorder sees the writes of the whole process; those to other descriptors do not
      // count. The comparison relies on a DOS handle having the number of its descriptor.
      if (fd == h) writes.push_back(bytes);
    }
    EXPECT_EQ(writes, c.writes) << c.text.size() << " characters";
    Close(h);
    EXPECT_EQ(FileBytes(Path("out.txt")), c.text + "\r\n");
  }
}

TEST_F(TextStreamsTest, WriteStrOfAFullArrayAndOfTheEmptyString) {
  const uint16_t h = Create("cut.txt");
  const char full[5] = {'h', 'e', 'l', 'l', 'o'};  // no terminator: all five go
  WriteStr(h, full);
  EXPECT_EQ(FileBytes(Path("cut.txt")), "hello");
  // The empty string makes the current position the end of the file.
  uint32_t position = 0;
  // Position 2 of the 5 bytes: the write of zero bytes below then cuts off "llo".
  ASSERT_EQ(platform::DosSeek(h, 0, 2, position), 0);  // from the start
  ASSERT_EQ(position, 2u);
  WriteStr(h, "");
  EXPECT_EQ(FileBytes(Path("cut.txt")), "he");
}

// Leaves a mark on standard error, so that the expected output shows both that termination
// procedures ran and that they ran after the report.
void NoteTermination() { WriteStr(2, "[term]"); }

TEST_F(TextStreamsTest, FailedWriteEndsTheProgramWithCodeZero) {
  // The statement runs in a child process, so the termination procedure is not left registered for
  // other tests. The anchors in the pattern prove that the report came exactly once.
  EXPECT_EXIT(
      {
        AddTermProc(NoteTermination);
        WriteStr(999, "x");  // not an open handle
      },
      ::testing::ExitedWithCode(0), "^Error in WriteStr\\.\\[term\\]$");
}

TEST_F(TextStreamsTest, ShortWriteEndsTheProgramWithCodeZero) {
  // The fault is confined to paths with the test directory's name. Standard error is outside it,
  // so the report still gets through to be matched.
  EXPECT_EXIT(
      {
        platform::FaultFileSystem faults;
        faults.OnlyPaths(dir_.filename().string());
        faults.ShortWrite(1);
        platform::SetFileSystem(&faults);
        WriteStr(Create("short.txt"), "hello");
      },
      ::testing::ExitedWithCode(0), "^No room to write\\.$");
}

TEST_F(TextStreamsTest, AFailingStandardErrorDoesNotRecurse) {
  // Here the report of the failed write fails as well. If that second failure were reported in
  // turn, the child would never reach its exit; the empty pattern shows that nothing got out.
  EXPECT_EXIT(
      {
        RecordingFileSystem broken;
        broken.fail_writes = true;
        platform::SetFileSystem(&broken);
        WriteLn(1, "lost");
      },
      ::testing::ExitedWithCode(0), "^$");
}

// The lines ReadStr gives for a file, read until the list is done, then twice
// more past the end.
struct ReadCase {
  const char* name;
  std::string bytes;
  size_t capacity;
  std::vector<std::string> lines;
};

TEST_F(TextStreamsTest, ReadStrLines) {
  // With its CR such a line fills the 255-byte block exactly, so the LF to be skipped is the first
  // byte of the next block, or is missing at the end of the file.
  const std::string a254(254, 'a');
  // Some cases traced: in "ab\rcd" the CR ends "ab" and the skip takes the c, which leaves "d".
  // The line of 250 q starts after 102 bytes, so 153 of them come from the first block and 97 from
  // the second. The text after \x1A is a literal of its own because "ef" would otherwise be read
  // as more hex digits. The NUL case passes its length of 9, since a plain literal would stop at
  // the NUL.
  const ReadCase cases[] = {
      {"two lines", "abc\r\ndef\r\n", 300, {"abc", "def"}},
      {"empty input", "", 300, {}},
      {"last line without line end", "abc\r\nlast", 300, {"abc", "last"}},
      {"empty lines", "\r\n\r\nx\r\n", 300, {"", "", "x"}},
      {"CR last of a block, LF first of the next", a254 + "\r\nnext\r\n", 300, {a254, "next"}},
      {"CR last of a block, then the end", a254 + "\r", 300, {a254}},
      {"CR LF across blocks, then the end", a254 + "\r\n", 300, {a254}},
      {"CR without LF loses a character", "ab\rcd\r\n", 300, {"ab", "d"}},
      {"Ctrl-Z ends the input",
       std::string("ab\r\ncd\x1A"
                   "ef\r\n"),
       300,
       {"ab", "cd"}},
      {"line cut to the capacity",
       "0123456789abcdefghij\r\nnext\r\n",
       16,
       {"0123456789abcdef", "next"}},
      {"line across a block boundary",
       std::string(100, 'p') + "\r\n" + std::string(250, 'q') + "\r\nend\r\n",
       300,
       {std::string(100, 'p'), std::string(250, 'q'), "end"}},
      {"a NUL ends the block's text", std::string("a\0b\r\ncd\r\n", 9), 300, {"a"}},
  };
  for (const ReadCase& c : cases) {
    // One capture per case, so a report is charged to the case that caused it.
    ScopedReportCapture capture;
    const uint16_t h = Open(MakeFile("in.txt", c.bytes));
    std::vector<std::string> lines;
    for (size_t i = 0; i < c.lines.size(); ++i) lines.push_back(Line(h, c.capacity));
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(Line(h, c.capacity), "") << c.name;
    EXPECT_EQ(Line(h, c.capacity), "") << c.name;
    EXPECT_TRUE(capture.messages().empty()) << c.name;
    // The next case may get the same handle number, so the read-ahead must go too.
    Close(h);
  }
}

TEST_F(TextStreamsTest, FullBlockWithoutCrIsTooLong) {
  ScopedReportCapture capture;
  const uint16_t h = Open(MakeFile("long.txt", "ab\r\n" + std::string(600, 'x') + "\r\nok\r\n"));
  EXPECT_EQ(Line(h), "ab");
  // The 251 bytes left of the first block and the whole second one, capped at
  // 256; reading goes on two bytes past the end of that block.
  EXPECT_EQ(Line(h), std::string(256, 'x'));
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Line too long in ReadStr"});
  // The two blocks took 251 + 255 = 506 of the 600 and the skip two more, so 92 are left. Their CR
  // lies within the next block, hence no second report.
  EXPECT_EQ(Line(h), std::string(600 - 251 - 255 - 2, 'x'));
  EXPECT_EQ(Line(h), "ok");
  EXPECT_EQ(Line(h), "");
  EXPECT_EQ(capture.messages().size(), 1u);
}

// Both files fit into one block, so each is read ahead whole at its first line. A block shared by
// the handles would hand out the other file's lines from the third read on.
TEST_F(TextStreamsTest, HandlesKeepSeparateReadAhead) {
  const uint16_t a = Open(MakeFile("a.txt", "a1\r\na2\r\n"));
  const uint16_t b = Open(MakeFile("b.txt", "b1\r\nb2\r\n"));
  EXPECT_EQ(Line(a), "a1");
  EXPECT_EQ(Line(b), "b1");
  EXPECT_EQ(Line(a), "a2");
  EXPECT_EQ(Line(b), "b2");
  EXPECT_EQ(Line(a), "");
}

TEST_F(TextStreamsTest, ClosedHandleNumberStartsAfresh) {
  MakeFile("a.txt", "a1\r\na2\r\n");
  MakeFile("b.txt", "b1\r\nb2\r\n");
  // Without DropReadBuffer the new file would read the old one's block.
  uint16_t a = Open(Path("a.txt"));
  EXPECT_EQ(Line(a), "a1");
  // Closed by hand and not through the fixture's Close, so that the block stays behind.
  std::erase(open_, a);
  platform::DosClose(a);
  uint16_t b = Open(Path("b.txt"));
  // The test means something only if the number is given out again, so it stops here otherwise.
  ASSERT_EQ(b, a);
  EXPECT_EQ(Line(b), "a2");
  Close(b);

  a = Open(Path("a.txt"));
  EXPECT_EQ(Line(a), "a1");
  Close(a);
  b = Open(Path("b.txt"));
  ASSERT_EQ(b, a);
  EXPECT_EQ(Line(b), "b1");
}

TEST_F(TextStreamsTest, SeekThenMarkEmptyRereads) {
  const uint16_t h = Open(MakeFile("a.txt", "a1\r\na2\r\n"));
  EXPECT_EQ(Line(h), "a1");
  uint32_t position = 0;
  ASSERT_EQ(platform::DosSeek(h, 0, 0, position), 0);
  // The first ReadStr took in the whole file, and the seek alone does not touch that block:
  // without this call the next line would be "a2".
  MarkReadBufferEmpty(h);
  EXPECT_EQ(Line(h), "a1");
  EXPECT_EQ(Line(h), "a2");
}

TEST_F(TextStreamsTest, ReadFailureIsReportedAndGivesTheEmptyString) {
  ScopedReportCapture capture;
  platform::FaultFileSystem faults;
  faults.OnlyPaths(dir_.filename().string());
  faults.FailReads(0, 1 << 20);
  platform::SetFileSystem(&faults);
  // MakeFile writes through a standard stream, which the installed faults do not reach; the reads
  // through the handle do meet them.
  const uint16_t h = Open(MakeFile("a.txt", "a1\r\na2\r\n"));
  EXPECT_EQ(Line(h), "");
  EXPECT_EQ(capture.messages().size(), 1u);
  // The block counts as empty: once the fault is gone, reading goes on.
  faults.Clear();
  EXPECT_EQ(Line(h), "a1");
  EXPECT_EQ(capture.messages().size(), 1u);
}

TEST_F(TextStreamsTest, NoMemoryForTheReadAheadGivesTheEmptyString) {
  ScopedReportCapture capture;
  const uint16_t h = Open(MakeFile("a.txt", "a1\r\n"));
  const uint32_t capacity = platform::HeapCapacity();
  // With the capacity set to what is already in use, the next allocation finds no room. The file
  // is opened before, so that the read-ahead block is what fails.
  platform::SetHeapCapacity(platform::HeapInUse());
  const std::string line = Line(h);
  platform::SetHeapCapacity(capacity);
  EXPECT_EQ(line, "");
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Too little memory"});
  EXPECT_EQ(Line(h), "a1");  // nothing was consumed
}

}  // namespace
