/*
 * Exercises the DOS process layer through its public calls: command tail, environment block,
 * version, EXEC and exit procedures. The layer keeps its state in one process-wide object, so a
 * test that changes host variables has to rebuild the block before reading it and put things back
 * afterwards. Tests that need an unread version setting, or that end the process, run their body
 * in a death-test child and judge it by exit code and stderr. The EXEC tests start small shell
 * scripts written into the test directory.
 */
#include "platform/dos_process.h"

#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/run_time_error.h"
#include "platform/test_support.h"

namespace platform {
namespace {

// Takes as many characters as the length byte says, so the CR and the zeros behind it stay out of
// the text.
std::string TailText(const uint8_t* tail) {
  return std::string(reinterpret_cast<const char*>(tail) + 1, tail[0]);
}

TEST(CommandTailTest, BuiltAsDosBuildsIt) {
  struct Case {
    std::vector<std::string> words;
    bool accepted;
    std::string text;  // the tail's text without length byte and CR
  };
  const std::string w60(60, 'w');
  const std::string w62(62, 'v');
  const Case cases[] = {
      {{}, true, ""},
      {{"a"}, true, " a"},
      {{"x.dat", "", "-y"}, true, " x.dat  -y"},  // each word as given
      {{"two words"}, true, " two words"},
      {{w60, w62, "z"}, true, " " + w60 + " " + w62 + " z"},    // 126: exactly at the limit
      {{w60, w62, "zz"}, false, " " + w60 + " " + w62 + " z"},  // 127: refused, unchanged
  };
  // The rows share one tail and depend on their order. The sixth has 1+60+1+62+2 = 126 characters
  // and is stored; the seventh has 127, is refused, and must leave the sixth row's text in place.
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"/bin/boxsweep"};
    for (const std::string& w : c.words) argv.push_back(w.c_str());
    EXPECT_EQ(SetCommandLine(static_cast<int>(argv.size()), argv.data()), c.accepted)
        << c.text.size();
    const uint8_t* tail = CommandTail();
    EXPECT_EQ(TailText(tail), c.text);
    EXPECT_EQ(tail[1 + tail[0]], '\r');
    // At the limit of 126 the CR is byte 127, the last one, and this loop starts at 128 and checks
    // nothing.
    for (size_t i = 2u + tail[0]; i < 128; ++i) ASSERT_EQ(tail[i], 0) << i;
  }
}

TEST(EnvironmentBlockTest, StringsThenCountThenOwnPath) {
  setenv("PATH", "/usr/bin:/bin::/opt/x", 1);
  setenv("BOXSWEEP_PROBE", "a:b", 1);
  // The block is built once and then kept, so without this call the variables just set could be
  // absent from it.
  RefreshEnvironment();
  const std::vector<char>& block = EnvironmentBlock();
  std::vector<std::string> strings;
  size_t i = 0;
  while (i < block.size() && block[i] != '\0') {
    strings.emplace_back(&block[i]);
    i += strings.back().size() + 1;
  }
  // Guards the reads below: i is at the empty string, i + 1 and i + 2 hold the count, and the path
  // starts at i + 3.
  ASSERT_LT(i + 3, block.size());
  EXPECT_EQ(block[i], '\0');   // the empty string that ends them
  EXPECT_EQ(block[i + 1], 1);  // the count, 16-bit
  EXPECT_EQ(block[i + 2], 0);
  std::string path(&block[i + 3]);
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(path, self);
  EXPECT_EQ(i + 3 + path.size() + 1, block.size());
  auto has = [&](const std::string& s) {
    for (const std::string& e : strings) {
      if (e == s) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("PATH=/usr/bin;/bin;;/opt/x")) << "PATH in DOS form";
  EXPECT_TRUE(has("BOXSWEEP_PROBE=a:b")) << "other values as they are";
  size_t count = 0;
  for (char** e = environ; *e != nullptr; ++e) ++count;
  // Equality needs a host environment with no second spelling of PATH, no empty entry and a size
  // within the DOS limit, since BuildEnvironment leaves such strings out.
  EXPECT_EQ(strings.size(), count);
  unsetenv("BOXSWEEP_PROBE");
  RefreshEnvironment();
  EXPECT_NE(PspSegmentValue(), 0);
  EXPECT_NE(EnvironmentSegmentValue(), 0);
}

// The block shows one search path: the one the user set for the program when
// there is one besides the host's, with only the host's separators turned
// into ";".
TEST(EnvironmentBlockTest, OneSearchPathInDosForm) {
  const std::string hostPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The fifth row shows the drive rule: the colon in "c:/x" follows a single letter that opens an
  // entry and stays, while both colons of "::" become ";". In "bc:" two letters come before the
  // colon, so it separates.
  const struct {
    const char* host;  // PATH, or nullptr
    const char* user;  // path, or nullptr
    std::vector<std::string> shown;
  } cases[] = {
      {"/usr/bin:/bin", nullptr, {"PATH=/usr/bin;/bin"}},
      {"/usr/bin:/bin", "C:\\MAIL;C:\\DOS", {"path=C:\\MAIL;C:\\DOS"}},
      {nullptr, "C:\\MAIL", {"path=C:\\MAIL"}},
      {"C:\\DOS:/usr/bin:c:/x::d:", nullptr, {"PATH=C:\\DOS;/usr/bin;c:/x;;d:"}},
      {"/usr/bin", "C:\\DOS:/opt/mail", {"path=C:\\DOS;/opt/mail"}},
      {"/a:bc:/d", nullptr, {"PATH=/a;bc;/d"}},
  };
  for (const auto& c : cases) {
    // Both spellings are cleared first, so that nullptr means absent and nothing is left from the
    // row before.
    unsetenv("PATH");
    unsetenv("path");
    if (c.host != nullptr) setenv("PATH", c.host, 1);
    if (c.user != nullptr) setenv("path", c.user, 1);
    RefreshEnvironment();
    std::vector<std::string> paths;
    const std::vector<char>& block = EnvironmentBlock();
    for (size_t i = 0; i < block.size() && block[i] != '\0';) {
      const std::string entry(&block[i]);
      // Collects any spelling of the name, so a second path entry left in the block would make the
      // comparison fail.
      if (strncasecmp(entry.c_str(), "PATH=", 5) == 0) paths.push_back(entry);
      i += entry.size() + 1;
    }
    EXPECT_EQ(paths, c.shown) << (c.host ? c.host : "-") << " " << (c.user ? c.user : "-");
  }
  unsetenv("path");
  setenv("PATH", hostPath.c_str(), 1);
  RefreshEnvironment();
}

TEST(DosVersionTest, FiveUnlessSetOtherwise) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // each case in a fresh process
  struct Case {
    const char* setting;  // nullptr: unset
    int major, minor;
  };
  for (Case c : {Case{nullptr, 5, 0}, Case{"2.11", 2, 11}, Case{"3.30", 3, 30}, Case{"6", 6, 0}}) {
    // The setting is read once per process and the result kept. The body runs only in the child,
    // so its setenv does not reach the rows that follow.
    auto body1 = [&] {
      if (c.setting != nullptr) {
        setenv("BOXSWEEP_DOS_VERSION", c.setting, 1);
      } else {
        unsetenv("BOXSWEEP_DOS_VERSION");
      }
      uint8_t major, minor;
      DosGetVersion(major, minor);
      _exit(major == c.major && minor == c.minor ? 0 : 1);
    };
    EXPECT_EXIT(body1(), ::testing::ExitedWithCode(0), "") << (c.setting ? c.setting : "unset");
  }
  // For "2.x" the scan reads one number although the text has a dot, so it is rejected; "6" also
  // gives one number but has no dot and passes.
  auto body2 = [&] {
    setenv("BOXSWEEP_DOS_VERSION", "2.x", 1);
    uint8_t major, minor;
    DosGetVersion(major, minor);
  };
  EXPECT_EXIT(body2(), ::testing::ExitedWithCode(2), "BOXSWEEP_DOS_VERSION: cannot read \"2.x\"");
}

TEST(DosVersionTest, SetterOverrides) {
  uint8_t major, minor;
  SetDosVersion(2, 11);
  DosGetVersion(major, minor);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 11);
  // The version outlives the test, so 5.0 is put back for whatever runs later in this process.
  SetDosVersion(5, 0);
}

class DosExecTest : public TempDirTest {
 protected:
  void Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    MakeFile(name, "#!/bin/sh\n" + body + "\n");
    chmod((dir_ / name).c_str(), mode);
  }
  // The text may be at most 126 characters, or the CR would fall outside the 128 bytes.
  static std::vector<uint8_t> Tail(const std::string& text) {
    std::vector<uint8_t> tail(128, 0);
    tail[0] = static_cast<uint8_t>(text.size());
    std::memcpy(tail.data() + 1, text.data(), text.size());
    tail[1 + text.size()] = '\r';
    return tail;
  }
};

TEST_F(DosExecTest, ReturnCodeWord) {
  Script("exit3.sh", "exit 3");
  Script("exit0.sh", "exit 0");
  Script("exit300.sh", "exit 300");  // only the low byte survives
  Script("int.sh", "kill -INT $$");
  Script("term.sh", "kill -TERM $$");
  Script("kill.sh", "kill -KILL $$");
  Script("segv.sh", "kill -SEGV $$");
  struct Case {
    const char* name;
    uint16_t code;
  };
  const Case cases[] = {{"exit3.sh", 3},    {"EXIT0.SH", 0},     {"exit300.sh", 300 & 0xFF},
                        {"int.sh", 0x0100}, {"term.sh", 0x0100}, {"kill.sh", 0x0200},
                        {"segv.sh", 0x0200}};
  std::vector<uint8_t> tail = Tail("");
  for (const Case& c : cases) {
    // No outcome yields this value, so a code that DosExec failed to set would show.
    uint16_t code = 0xEEEE;
    EXPECT_EQ(DosExec(c.name, tail.data(), code), 0) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
}

TEST_F(DosExecTest, WordsFromTheTailAndFailures) {
  Script("args.sh", "for a in \"$@\"; do echo \"[$a]\"; done > args.out");
  // The leading, doubled and trailing blanks must not produce empty arguments.
  std::vector<uint8_t> tail = Tail("  one  two\tthree ");
  uint16_t code = 1;
  ASSERT_EQ(DosExec(DosName("ARGS.SH").c_str(), tail.data(), code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Contents("args.out"), "[one]\n[two\tthree]\n");  // split at blanks only

  Script("plain.sh", "exit 0", 0644);
  MakeFile("dir/x");
  struct Case {
    const char* name;
    uint16_t status;
  };
  // Each row fails before a child is started: 2, 3 and 15 come from resolving the name, 5 from the
  // check for a directory or a missing execute permission.
  for (Case c : {Case{"missing", 2}, Case{"nodir\\x.sh", 3}, Case{"plain.sh", 5}, Case{"dir", 5},
                 Case{"D:\\x", 15}}) {
    EXPECT_EQ(DosExec(c.name, tail.data(), code), c.status) << c.name;
  }
}

// Writes straight to the descriptor, because DosExit ends with _exit, which flushes no stdio
// buffers.
void WriteA() { write(2, "a", 1); }
void WriteB() { write(2, "b", 1); }
void RunAgainAndExit() {
  RunExitProcs();  // the list is guarded: nothing runs twice
  write(2, "c", 1);
}

TEST(ExitProcsTest, NewestFirstOnceEach) {
  auto body = [&] {
    AddExitProc(&WriteA);
    AddExitProc(&WriteB);
    AddExitProc(&RunAgainAndExit);
    RunExitProcs();
    // Finds the list already empty, so it adds nothing to "cba".
    RunExitProcs();
    DosExit(7);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(7), "^cba$");
}

void SayEndingCode() {
  const std::string text = "ending " + std::to_string(EndingCode());
  write(2, text.data(), text.size());
}

// A run-time error ends with its code; the exit procedures see it first.
TEST(ExitProcsTest, ARunTimeErrorSetsTheEndingCodeBeforeTheyRun) {
  auto body = [&] {
    AddExitProc(&SayEndingCode);
    RunTimeError(kOutOfStorageCode, "Out of storage");
  };
  // The pattern also fixes the order: the error's own line comes first, then the exit procedure's,
  // which already sees 203.
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(203), "Runtime error: Out of storage\nending 203$");
}

}  // namespace
}  // namespace platform
