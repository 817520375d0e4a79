/*
 * Sets up a command tail, an environment, a DOS version and a heap size in the platform layer,
 * then checks what the command-line functions make of them. These settings and UnderLauncher are
 * global to the process, so the fixture puts back what a test may have changed, except the heap
 * size, which its own test restores. The launcher decision is taken once per process, so it is
 * tested in child processes that hand the answer back as an exit code.
 */
#include "calendar/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "errors/report_capture.h"
#include "platform/dos_process.h"
#include "platform/heap.h"
#include "storage/dos_storage.h"
#include "storage/vstorage.h"
#include "tests/support/test_temp_root.h"

namespace {

namespace fs = std::filesystem;

// Length stops at the array's end when there is no NUL, so a word that fills its buffer converts
// whole.
std::string Text(ConstStr s) { return std::string(s.data(), Length(s)); }

// Sets the command tail from the words after the program's name.
void SetTail(const std::vector<std::string>& words) {
  std::vector<const char*> argv = {"CALENDAR_TEST"};
  // argv holds pointers into words, which therefore has to outlive the SetCommandLine call.
  for (const std::string& w : words) argv.push_back(w.c_str());
  ASSERT_TRUE(platform::SetCommandLine(static_cast<int>(argv.size()), argv.data()));
}

// The words ParsedParam finds, from word 1 on.
std::vector<std::string> Words() {
  std::vector<std::string> words;
  for (uint16_t n = 1; n < 100; ++n) {
    // The known content shows whether a call that answers FALSE wrote to dest.
    char dest[64] = "unchanged";
    if (!ParsedParam(n, dest)) {
      EXPECT_STREQ(dest, "unchanged") << "word " << n;
      break;
    }
    words.push_back(Text(dest));
  }
  return words;
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitDosStorage();
    StartStrings();
    launcher_ = UnderLauncher;
    UnderLauncher = false;
  }
  void TearDown() override {
    UnderLauncher = launcher_;
    platform::SetDosVersion(5, 0);
    SetTail({});
    // The variables go before the refresh; otherwise the block GetEnv reads would still hold them
    // for the next test.
    for (const char* name : set_) unsetenv(name);
    platform::RefreshEnvironment();
  }
  void SetEnv(const char* name, const char* value) {
    setenv(name, value, 1);
    set_.push_back(name);
    platform::RefreshEnvironment();
  }

  bool launcher_ = false;
  // Holds the pointers given to SetEnv, not copies, so names must last until TearDown; string
  // literals do.
  std::vector<const char*> set_;
};

TEST_F(CommandLineTest, ParsedParamNumbersTheWords) {
  struct Case {
    std::vector<std::string> tail;
    bool launcher;
    std::vector<std::string> words;
  };
  // With the launcher on, the blanks are compressed before the first word is cut: "  PROG.EXE\t ",
  // " x" becomes "PROG.EXE x", the blank is found at 8 and 9 characters go, leaving "x". The 125
  // w's are the longest word that fits the 128-byte tail beside the length byte, the blank and the
  // CR.
  const Case cases[] = {
      {{"a  b\tc"}, false, {"a", "b", "c"}},  // blanks and tabs compress
      {{}, false, {}},
      {{"   "}, false, {}},
      {{"PROG.EXE", "x", "y"}, true, {"x", "y"}},  // the launcher's word goes
      {{"PROG.EXE"}, true, {}},
      {{"  PROG.EXE\t ", " x"}, true, {"x"}},
      {{"PROG.EXE", "x"}, false, {"PROG.EXE", "x"}},
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "DATA.DAT", "13", "MAIL.MSG"},
       false,
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "DATA.DAT", "13", "MAIL.MSG"}},
      // Cut to the 64 characters of dest, which the word then fills.
      {{std::string(125, 'w')}, false, {std::string(64, 'w')}},
  };
  for (const Case& c : cases) {
    SetTail(c.tail);
    UnderLauncher = c.launcher;
    std::vector<std::string> words = Words();
    EXPECT_EQ(words, c.words) << (c.tail.empty() ? "" : c.tail[0]);
  }
}

TEST_F(CommandLineTest, GetCommandLineGivesTheTailAsTyped) {
  SetTail({"a  b\tc", "d"});
  char s[128];
  GetCommandLine(s);
  EXPECT_EQ(Text(s), "a  b\tc d");
  SetTail({});
  GetCommandLine(s);
  EXPECT_EQ(Text(s), "");
  // The doubled blank before y shrinks to one here, unlike in the first case, because only the
  // launcher branch compresses the tail.
  SetTail({"LAUNCH.EXE", "x", " y"});
  UnderLauncher = true;
  GetCommandLine(s);
  EXPECT_EQ(Text(s), "x y");
}

TEST_F(CommandLineTest, ZeroPassedToParsedParam) {
  ScopedReportCapture capture;
  SetTail({"a"});
  char dest[16] = "old";
  EXPECT_TRUE(ParsedParam(0, dest));
  EXPECT_EQ(Text(dest), "");
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Zero passed to ParsedParam"});
  capture.clear();
  // ParsedParam gives up on a line without words before it looks at n, so even 0 passes
  // unreported.
  SetTail({});
  EXPECT_FALSE(ParsedParam(0, dest));  // no words: no report
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(CommandLineTest, DosVersionBeforeThree) {
  ScopedReportCapture capture;
  SetTail({"a", "b"});
  platform::SetDosVersion(2, 11);
  uint16_t major = 0, minor = 0;
  DosVersion(major, minor);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 11);
  // Continuing works on segment 0, where there is no command tail to read.
  char dest[16] = "old";
  EXPECT_FALSE(ParsedParam(1, dest));
  EXPECT_EQ(Text(dest), "old");
  EXPECT_EQ(PspSegment(), 0);
  EXPECT_EQ(EnvSegment(), 0);
  // One report each from ParsedParam, PspSegment and EnvSegment, which all go through PspSegment;
  // DosVersion itself reports nothing.
  EXPECT_EQ(capture.messages(), std::vector<std::string>(3, "Program requires DOS 3.0 or higher"));

  capture.clear();
  platform::SetDosVersion(0, 0);
  DosVersion(major, minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
  platform::SetDosVersion(3, 0);
  EXPECT_NE(PspSegment(), 0);
  EXPECT_NE(EnvSegment(), 0);
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(CommandLineTest, GetEnvMatchesUpperCasedNames) {
  SetEnv("bxs_lower", "c:\\dos");
  SetEnv("BXSQX", "7");
  SetEnv("BXSWXY", "8");
  SetEnv("BXSR ", "   9 ");
  SetEnv("BXSLONG", "abcdefgh");
  // "BXSFULL=" and 300 characters: the line read holds the entry's first 256.
  const std::string full(300, 'v');
  SetEnv("BXSFULL", full.c_str());
  struct Case {
    const char* name;
    size_t capacity;
    std::string value;
  };
  // The position of the equals sign decides: for BXSQ it may be 4 or 5, so BXSQX= (5) matches and
  // BXSWXY= (6) does not match BXSW. "BXSFULL=" takes 8 of the 256 characters read, leaving 248 of
  // the value.
  const Case cases[] = {
      {"BXS_LOWER", 64, "C:\\DOS"},
      {"Bxs_Lower", 64, "C:\\DOS"},
      {"BXSQ", 64, "7"},   // NAMEX=... answers to NAME
      {"BXSW", 64, ""},    // but not NAMEXY=...
      {"BXSR", 64, "9 "},  // NAME =..., leading blanks stripped
      {"BXSLONG", 4, "ABCD"},
      {"BXSFULL", 300, std::string(256 - 8, 'V')},
      {"BXS_MISSING", 64, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> value(c.capacity, '#');
    // The added 1 takes the name's NUL into the array.
    GetEnv(ConstStr(c.name, strlen(c.name) + 1), value);
    EXPECT_EQ(Text(value), c.value) << c.name;
  }

  char path[256];
  GetEnv("PATH", path);
  const std::string p = Text(path);
  EXPECT_FALSE(p.empty());
  for (char ch : p) EXPECT_FALSE(ch >= 'a' && ch <= 'z') << p;
}

TEST_F(CommandLineTest, ProgramPathIsTheRunningProgram) {
  char s[256];
  ProgramPath(s);
  EXPECT_EQ(Text(s), fs::read_symlink("/proc/self/exe").string());
  char tiny[4];
  ProgramPath(tiny);
  // The cut path fills tiny without a NUL, so the length is given explicitly.
  EXPECT_EQ(std::string(tiny, 4), Text(s).substr(0, 4));
}

TEST_F(CommandLineTest, LauncherVariable) {
  struct Case {
    const char* value;
    bool launcher;
  };
  // The value is upper-cased and loses its leading blanks, then must equal Y as a whole, which is
  // why YES fails.
  const Case cases[] = {{"Y", true}, {"y", true}, {"  y", true}, {"YES", false}, {"N", false}};
  for (const Case& c : cases) {
    // The decision is made once per process: each in a child.
    EXPECT_EXIT(
        {
          setenv("VEK", c.value, 1);
          platform::RefreshEnvironment();
          StartCommandLine();
          std::_Exit(UnderLauncher ? 3 : 4);
        },
        ::testing::ExitedWithCode(c.launcher ? 3 : 4), "")
        << c.value;
  }
}

// Run as a program named VEK.EXE by the test below.
TEST(LauncherChild, ReportsTheDecision) {
  // In an ordinary run this test has to skip, since the _Exit below would end the whole test
  // program.
  if (std::getenv("BXS_LAUNCHER_CHILD") == nullptr) GTEST_SKIP() << "run by LauncherProgramName";
  StartCommandLine();
  std::_Exit(UnderLauncher ? 3 : 4);
}

TEST_F(CommandLineTest, LauncherProgramName) {
  const fs::path dir = test_support::MakeTestDirectory("vek");
  ASSERT_FALSE(dir.empty());
  const fs::path self = fs::read_symlink("/proc/self/exe");
  struct Case {
    const char* name;
    int code;
  };
  // Without the dot, vekexe does not contain VEK.EXE once upper-cased.
  for (const Case& c : {Case{"vek.exe", 3}, Case{"VEK.EXE", 3}, Case{"vekexe", 4}}) {
    // StartCommandLine looks at the first 80 characters of the path only, so the directory must be
    // short enough for the name to fall within them.
    const fs::path copy = dir / c.name;
    fs::copy_file(self, copy);
    SetEnv("BXS_LAUNCHER_CHILD", "1");
    // VEK=Y would settle the decision before the program path is looked at.
    unsetenv("VEK");
    const std::string command =
        "'" + copy.string() + "' --gtest_filter=LauncherChild.ReportsTheDecision >/dev/null 2>&1";
    // The exit code sits in the second byte of the status: 0x0300 gives 3. A child that skipped
    // its test would give 0, matching neither expected code.
    const int status = std::system(command.c_str());
    EXPECT_EQ((status >> 8) & 0xFF, c.code) << c.name;
    fs::remove(copy);
  }
  fs::remove_all(dir);
}

TEST_F(CommandLineTest, LargestBlock) {
  const uint32_t capacity = platform::HeapCapacity();
  struct Case {
    uint32_t free;
    uint16_t precision;
  };
  const Case cases[] = {{40000, 1000}, {40000, 0}, {40000, 1}, {1000, 10},
                        {70000, 100},  {200, 0},   {0, 1000}};
  for (const Case& c : cases) {
    // Capacity counts what is already in use, so this leaves exactly c.free bytes.
    platform::SetHeapCapacity(platform::HeapInUse() + c.free);
    const uint16_t r = LargestBlock(c.precision);
    if (c.free == 0) {
      EXPECT_EQ(r, 0);
      continue;
    }
    EXPECT_TRUE(DosAvail(r)) << c.free << " " << c.precision;
    // The sum is widened to 32 bits so that it cannot wrap. With 70000 free it is at most 65535 +
    // 101 = 65636, so that case relies on DosAvail refusing a size below the free total.
    EXPECT_FALSE(DosAvail(uint32_t{r} + c.precision + 1)) << c.free << " " << c.precision;
    if (c.free == 40000 && c.precision == 1000) {
      EXPECT_GE(r, 39000);
      EXPECT_LE(r, 40000);
    }
  }
  // Later tests in the same process need the full heap again.
  platform::SetHeapCapacity(capacity);
}

}  // namespace
