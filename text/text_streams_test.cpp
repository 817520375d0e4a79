#include "text/text_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "errors/report_capture.h"
#include "errors/termination.h"
#include "platform/dos_files.h"
#include "platform/dos_process.h"
#include "platform/fault_file_system.h"
#include "platform/file_system.h"
#include "platform/heap.h"
#include "platform/interrupts.h"
#include "platform/stderr_lines.h"
#include "storage/dos_storage.h"
#include "tests/support/test_temp_root.h"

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
    dir_ = test_support::MakeTestDirectory("text_streams");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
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

// WriteLnOf writes the bytes of WriteStr(a) and WriteLn(b): one write while the
// line fits, the two writes of those calls past it, and a's own write when a
// is empty (a write of nothing cuts the file at its position). b as the purge
// passes an identifier: a full array of 6 bytes with no terminator.
TEST_F(TextStreamsTest, WriteLnOfIsOneWriteOfBothTextsUpTo254Characters) {
  struct Case {
    std::string a, b;
    bool bFull;  // b passed without its terminator
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {"Deleting ", "000001", true, {"Deleting 000001\r\n"}},
      {"Retaining Record on data base ", "", false, {"Retaining Record on data base \r\n"}},
      {"Processing Record ", "LONGN", false, {"Processing Record LONGN\r\n"}},
      {std::string(250, 'a'), "bcde", false, {std::string(250, 'a') + "bcde\r\n"}},
      {std::string(250, 'a'), "bcdef", false, {std::string(250, 'a'), "bcdef\r\n"}},
      {std::string(300, 'a'), "b", false, {std::string(300, 'a'), "b\r\n"}},
      {"", "abc", false, {"abc\r\n"}},
  };
  for (const Case& c : cases) {
    RecordingFileSystem recorder;
    platform::SetFileSystem(&recorder);
    const uint16_t h = Create("out.txt");
    WriteLnOf(h, ConstStr(c.a.c_str(), c.a.size() + 1),
              ConstStr(c.b.c_str(), c.b.size() + (c.bFull ? 0 : 1)));
    platform::SetFileSystem(nullptr);
    std::vector<std::string> writes;
    for (const auto& [fd, bytes] : recorder.writes) {
      if (fd == h) writes.push_back(bytes);
    }
    EXPECT_EQ(writes, c.writes) << c.a.size() << " + " << c.b.size() << " characters";
    Close(h);
    EXPECT_EQ(FileBytes(Path("out.txt")), c.a + c.b + "\r\n");
  }
  // An empty a still cuts the file where it stands, as WriteStr of it does.
  const uint16_t h = Create("cut.txt");
  WriteStr(h, "hello, world");
  uint32_t position = 0;
  ASSERT_EQ(platform::DosSeek(h, 0, 2, position), 0);  // from the start
  WriteLnOf(h, "", "!");
  EXPECT_EQ(FileBytes(Path("cut.txt")), "he!\r\n");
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

// Standard output held while it is not a terminal: in a child whose
// standard output and standard error are one file (written at its end, so
// the file shows the order of the writes), the lines written and how the
// child then goes on, and the file it leaves. Every way out and every other
// output comes after what was held, byte for byte.
struct HeldCase {
  const char* name;
  void (*run)();
  int exit_code;
  std::string file;
};

void StderrE() { WriteStr(2, "E"); }

const HeldCase kHeldCases[] = {
    {"a write to standard error comes after the lines before it",
     [] {
       WriteLn(1, "one");
       WriteStr(2, "E");
       WriteLn(1, "two");
       Halt(3);
     },
     3, "one\r\nEtwo\r\n"},
    {"a platform line on standard error too",
     [] {
       WriteLn(1, "one");
       platform::WriteStderrLine(platform::LinePriority::kInfo, "BOXSWEEP: E");
       Halt(0);
     },
     0, "one\r\nBOXSWEEP: E\n"},
    {"the end's own lines come after what was held",
     [] {
       AddTermProc(StderrE);
       WriteStr(1, "Deleting ");
       WriteLn(1, "000001");
       Halt(4);
     },
     4, "Deleting 000001\r\nE"},
    {"an end without the exit procedures loses nothing",
     [] {
       WriteLn(1, "one");
       platform::DosExit(5);
     },
     5, "one\r\n"},
    {"Ctrl-C or a signal that stops the run loses nothing",
     [] {
       AddTermProc(StderrE);
       SetHaltCodes(HaltCodes{.stopped = 6});
       WriteLn(1, "before the signal");
       kill(getpid(), SIGTERM);
       platform::CheckBreak();
       WriteLn(1, "not reached");
     },
     6, "before the signal\r\nE"},
    {"more than the buffer holds, with a write larger than it, in order",
     [] {
       for (int i = 0; i < 3000; ++i) {
         char line[64] = {};
         std::memset(line, 'a' + i % 26, i % 40);
         WriteLn(1, line);
       }
       static const std::string big(20000, 'B');
       for (size_t at = 0; at < big.size(); at += 10000) {
         uint16_t written = 0;
         platform::DosWrite(1, big.data() + at, 10000, written);
       }
       WriteStr(2, "E");
       WriteLn(1, "last");
       Halt(0);
     },
     0,
     [] {
       std::string all;
       for (int i = 0; i < 3000; ++i) all += std::string(i % 40, 'a' + i % 26) + "\r\n";
       return all + std::string(20000, 'B') + "E" + "last\r\n";
     }()},
};

TEST_F(TextStreamsTest, HeldStandardOutputKeepsItsPlaceAndIsNeverLost) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's directory
  for (const HeldCase& c : kHeldCases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_ / "out.txt").string();
    std::filesystem::remove(path);
    EXPECT_EXIT(
        {
          const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
          dup2(fd, 1);
          dup2(fd, 2);
          close(fd);
          HoldStandardOutputLines();
          c.run();
        },
        ::testing::ExitedWithCode(c.exit_code), "");
    EXPECT_EQ(FileBytes(path), c.file);
  }
}

// A question is asked on standard error and answered on standard input: the
// lines before it are out when the answer is read.
TEST_F(TextStreamsTest, HeldStandardOutputIsOutBeforeAnAnswerIsRead) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string out = (dir_ / "out.txt").string(), in = MakeFile("in.txt", "y\r\n");
  EXPECT_EXIT(
      {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, 1);
        close(fd);
        const int answers = open(in.c_str(), O_RDONLY);
        dup2(answers, 0);
        close(answers);
        HoldStandardOutputLines();
        WriteLn(1, "Processing Record 000001");
        char answer[8];
        ReadStr(0, answer);
        // What the file holds by the time the answer came.
        std::ifstream seen(out, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(seen)), {});
        _exit(bytes == "Processing Record 000001\r\n" && answer[0] == 'y' ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

// A held line that the disk has no room for ends the run as a failed
// WriteStr does, at the next moment the output goes out, never in silence.
TEST_F(TextStreamsTest, HeldStandardOutputThatDoesNotFitEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, 1);
        close(full);
        AddTermProc(NoteTermination);
        HoldStandardOutputLines();
        WriteLn(1, "lost");
        WriteStr(2, "[not written]");
      },
      ::testing::ExitedWithCode(0), "^No room to write\\.\\[term\\]$");
  EXPECT_EXIT(
      {
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, 1);
        close(full);
        HoldStandardOutputLines();
        WriteLn(1, "lost");
        Halt(9);
      },
      ::testing::ExitedWithCode(0), "^No room to write\\.$");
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
