#include "platform/keyboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/interrupts.h"

namespace platform {
namespace {

TEST(DecodeEscapeSequenceTest, KeysOfCommonTerminals) {
  struct Case {
    const char* after_esc;
    uint8_t scan;
  };
  const Case cases[] = {
      {"OP", 59},    {"OQ", 60},    {"OR", 61},    {"OS", 62},     // xterm, vt100 F1..F4
      {"[11~", 59},  {"[12~", 60},  {"[13~", 61},  {"[14~", 62},   // vt220, rxvt
      {"[[A", 59},   {"[[B", 60},   {"[[E", 63},                   // Linux console
      {"[15~", 63},  {"[17~", 64},  {"[18~", 65},  {"[19~", 66},   // F5..F8
      {"[20~", 67},  {"[21~", 68},  {"[23~", 133}, {"[24~", 134},  // F9..F12
      {"[A", 72},    {"[B", 80},    {"[C", 77},    {"[D", 75},     // cursor keys
      {"OA", 72},    {"OB", 80},    {"OC", 77},    {"OD", 75},     // application mode
      {"[H", 71},    {"[F", 79},    {"OH", 71},    {"OF", 79},     // Home, End
      {"[1~", 71},   {"[4~", 79},   {"[7~", 71},   {"[8~", 79},    // tmux, screen, rxvt
      {"[5~", 73},   {"[6~", 81},   {"[2~", 82},   {"[3~", 83},    // PgUp PgDn Ins Del
      {"[1;5A", 72}, {"[1;2P", 59}, {"[5;5~", 73}, {"O5P", 59},    // with modifiers
  };
  for (const Case& c : cases) {
    EscapeDecoding d = DecodeEscapeSequence(c.after_esc);
    EXPECT_EQ(d.kind, EscapeDecoding::kKey) << c.after_esc;
    EXPECT_EQ(d.scan, c.scan) << c.after_esc;
  }
}

TEST(DecodeEscapeSequenceTest, IncompleteUnknownAndNoSequence) {
  struct Case {
    const char* after_esc;
    EscapeDecoding::Kind kind;
  };
  const Case cases[] = {
      {"", EscapeDecoding::kIncomplete},     {"[", EscapeDecoding::kIncomplete},
      {"[1", EscapeDecoding::kIncomplete},   {"[1;5", EscapeDecoding::kIncomplete},
      {"[[", EscapeDecoding::kIncomplete},   {"O", EscapeDecoding::kIncomplete},
      {"[99~", EscapeDecoding::kUnknown},    {"[Z", EscapeDecoding::kUnknown},
      {"[2A", EscapeDecoding::kUnknown},     {"[~", EscapeDecoding::kUnknown},
      {"[[Z", EscapeDecoding::kUnknown},     {"Ox", EscapeDecoding::kUnknown},
      {"x", EscapeDecoding::kNoSequence},    {"\x1b", EscapeDecoding::kNoSequence},
      {"[1\r", EscapeDecoding::kNoSequence},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeEscapeSequence(c.after_esc).kind, c.kind) << c.after_esc;
  }
}

// A cursor-position report is plain bytes while a caller waits for one; else
// "[1;<mod>R" stays F3 with a modifier and other reports are no key.
TEST(DecodeEscapeSequenceTest, CursorPositionReports) {
  struct Case {
    const char* after_esc;
    bool expected;
    EscapeDecoding::Kind kind;
    uint8_t scan;
  };
  const Case cases[] = {
      {"[12;40R", true, EscapeDecoding::kCursorReport, 0},
      {"[1;5R", true, EscapeDecoding::kCursorReport, 0},
      {"[1;1R", true, EscapeDecoding::kCursorReport, 0},
      {"[12;40R", false, EscapeDecoding::kUnknown, 0},
      {"[1;5R", false, EscapeDecoding::kKey, 61},
      {"[12;40", true, EscapeDecoding::kIncomplete, 0},
      // Not of the report's form, or another key: decoded as ever.
      {"[R", true, EscapeDecoding::kKey, 61},
      {"[12R", true, EscapeDecoding::kUnknown, 0},
      {"[;5R", true, EscapeDecoding::kKey, 61},
      {"[1;R", true, EscapeDecoding::kKey, 61},
      {"[1;2;3R", true, EscapeDecoding::kKey, 61},
      {"[12;40 R", true, EscapeDecoding::kUnknown, 0},
      {"OR", true, EscapeDecoding::kKey, 61},
      {"[13~", true, EscapeDecoding::kKey, 61},
      {"[1;5A", true, EscapeDecoding::kKey, 72},
  };
  for (const Case& c : cases) {
    const EscapeDecoding d = DecodeEscapeSequence(c.after_esc, c.expected);
    EXPECT_EQ(d.kind, c.kind) << c.after_esc << " " << c.expected;
    EXPECT_EQ(d.scan, c.scan) << c.after_esc << " " << c.expected;
  }
}

// Handle 0 is a pipe fed with the test's bytes while a test runs.
class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = dup(0);
    ASSERT_GE(saved_, 0);
  }
  void TearDown() override {
    dup2(saved_, 0);
    close(saved_);
  }
  void Feed(const std::string& bytes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds[1]);  // then the end of input
    dup2(fds[0], 0);
    close(fds[0]);
  }
  std::vector<int> Keys(size_t n) {
    std::vector<int> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back(DosConsoleInputNoEcho());
    return keys;
  }
  int saved_ = -1;
};

TEST_F(KeyboardTest, BytesAndSequencesFromHandleZero) {
  struct Case {
    std::string input;
    std::vector<int> keys;  // then 'N' for ever
    bool report_expected = false;
  };
  const Case cases[] = {
      {"cC", {'c', 'C'}},
      {"\x1bOPx", {0, 59, 'x'}},
      {"\x1b[24~\x1b[B", {0, 134, 0, 80}},
      {"\x1b", {27}},               // a lone ESC
      {"\x1bx", {27, 'x'}},         // ESC that begins no sequence
      {"\x1b\x1b[A", {27, 0, 72}},  // ... and the sequence after it
      {"\x1b[99~q", {'q'}},         // a key DOS has no code for is dropped
      {"\x1b[1", {27, '[', '1'}},   // cut short by the end of input
      {"\x1b[12;40Rq", {27, '[', '1', '2', ';', '4', '0', 'R', 'q'}, true},
      {"\x1b[1;5R\x1b[A", {27, '[', '1', ';', '5', 'R', 0, 72}, true},
      {"\x1b[1;5R", {0, 61}},
      {"\x1b[12;40Rq", {'q'}},
  };
  for (const Case& c : cases) {
    Feed(c.input);
    ExpectCursorReport(c.report_expected);
    std::vector<int> expected = c.keys;
    expected.push_back('N');
    expected.push_back('N');
    EXPECT_EQ(Keys(expected.size()), expected) << c.input;
    ExpectCursorReport(false);
  }
}

int breaks = 0;
void CountBreak() { ++breaks; }
void BreakExits42() { _exit(42); }

TEST_F(KeyboardTest, CtrlCIsTheBreakKey) {
  SetBreakHandler(&CountBreak);
  breaks = 0;
  Feed("\x03z");
  EXPECT_EQ(DosConsoleInputNoEcho(), 'z');  // the handler returned: DOS reads on
  EXPECT_EQ(breaks, 1);
  SetBreakHandler(nullptr);
  auto body = [&] {
    SetBreakHandler(&BreakExits42);
    Feed("\x03z");
    DosConsoleInputNoEcho();
    _exit(1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(42), "");
}

// Handle 0 is the slave side of a pseudo-terminal, in its usual cooked mode.
// A second thread types each chunk of keys once it sees the terminal raw (so
// that nothing arrives while it is cooked), then waits until they are read.
TEST_F(KeyboardTest, TerminalIsRawForTheReadOnly) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  struct termios cooked;
  ASSERT_EQ(tcgetattr(slave, &cooked), 0);
  ASSERT_TRUE(cooked.c_lflag & ICANON);
  ASSERT_TRUE(cooked.c_lflag & ECHO);
  dup2(slave, 0);

  struct Chunk {
    std::string typed;
    std::vector<int> keys;
  };
  const std::vector<Chunk> chunks = {{"q", {'q'}}, {"\x1b[A", {0, 72}}, {"\x1bOS", {0, 62}}};
  std::atomic<size_t> read_chunks{0};
  std::atomic<bool> raw_seen_right{true};
  std::thread typist([&] {
    for (size_t i = 0; i < chunks.size(); ++i) {
      struct termios t;
      while (tcgetattr(slave, &t) == 0 && (t.c_lflag & ICANON)) usleep(200);
      if (t.c_lflag & (ECHO | ISIG)) raw_seen_right = false;
      if (write(master, chunks[i].typed.data(), chunks[i].typed.size()) < 0) return;
      while (read_chunks.load() <= i) usleep(200);
    }
  });
  for (const Chunk& c : chunks) {
    std::vector<int> keys;
    for (size_t k = 0; k < c.keys.size(); ++k) keys.push_back(DosConsoleInputNoEcho());
    EXPECT_EQ(keys, c.keys) << c.typed;
    ++read_chunks;
  }
  typist.join();
  EXPECT_TRUE(raw_seen_right) << "no echo and no signals while reading";

  struct termios after;
  ASSERT_EQ(tcgetattr(0, &after), 0);
  EXPECT_EQ(after.c_lflag, cooked.c_lflag) << "cooked again after the read";
  EXPECT_EQ(after.c_iflag, cooked.c_iflag);
  pollfd p = {master, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing was echoed";
  close(slave);
  close(master);
}

// A pseudo-terminal whose slave side is made handle 0, in its usual cooked
// mode.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave_ >= 0) dup2(slave_, 0);
  }
  ~PseudoTerminal() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool ready() const { return slave_ >= 0; }
  bool Raw() const {
    struct termios t;
    return tcgetattr(slave_, &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == 0;
  }
  void Type(const std::string& keys) const {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  bool Echoed() const {
    pollfd p = {master_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// The answer to the position request may arrive before the first read: it is
// not echoed and not held back for a line end.
TEST_F(KeyboardTest, TerminalStaysRawWhileAReportIsExpected) {
  PseudoTerminal terminal;
  ASSERT_TRUE(terminal.ready());
  ExpectCursorReport(true);
  EXPECT_TRUE(terminal.Raw());
  terminal.Type("\x1b[3;7R");
  std::vector<int> keys;
  for (int i = 0; i < 6; ++i) keys.push_back(DosConsoleInputNoEcho());
  EXPECT_EQ(keys, (std::vector<int>{27, '[', '3', ';', '7', 'R'}));
  EXPECT_TRUE(terminal.Raw()) << "raw until the caller has its answer";
  ExpectCursorReport(false);
  EXPECT_FALSE(terminal.Raw());
  EXPECT_FALSE(terminal.Echoed());
}

bool cooked_at_break = false;
void NoteModeAtBreak() {
  struct termios t;
  cooked_at_break = tcgetattr(0, &t) == 0 && (t.c_lflag & ICANON) != 0;
}

// The break handler may end the program, so it runs with the terminal in its
// own mode; the read goes on raw when the handler returns.
TEST_F(KeyboardTest, BreakHandlerRunsWithTheTerminalCooked) {
  PseudoTerminal terminal;
  ASSERT_TRUE(terminal.ready());
  SetBreakHandler(&NoteModeAtBreak);
  cooked_at_break = false;
  std::thread typist([&] {
    while (!terminal.Raw()) usleep(200);
    terminal.Type("\x03z");
  });
  EXPECT_EQ(DosConsoleInputNoEcho(), 'z');
  typist.join();
  SetBreakHandler(nullptr);
  EXPECT_TRUE(cooked_at_break);
  EXPECT_FALSE(terminal.Raw());
}

}  // namespace
}  // namespace platform
