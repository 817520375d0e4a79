#include "screen/window_prims.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "errors/report_capture.h"
#include "errors/termination.h"
#include "screen/screen_output.h"
#include "screen/screen_test_support.h"

namespace {

class WindowPrimsTest : public ScreenTest {
 public:
  static void SetUpTestSuite() {
    ScreenTest::SetUpTestSuite();
    StartWindowPrims();
  }
};

TEST_F(WindowPrimsTest, FramesInBoxCharacters) {
  Start(3);
  DrawFrame(5, 3, 14, 6, SingleFrame);
  EXPECT_EQ(Text(5, 3, 10), "\xDA" + std::string(8, '\xC4') + "\xBF");
  EXPECT_EQ(Text(5, 4, 10), "\xB3" + std::string(8, ' ') + "\xB3");
  EXPECT_EQ(Text(5, 5, 10), "\xB3" + std::string(8, ' ') + "\xB3");
  EXPECT_EQ(Text(5, 6, 10), "\xC0" + std::string(8, '\xC4') + "\xD9");
  DrawFrame(20, 10, 22, 11, DoubleFrame);
  EXPECT_EQ(Text(20, 10, 3), "\xC9\xCD\xBB");
  EXPECT_EQ(Text(20, 11, 3), "\xC8\xCD\xBC");
  EXPECT_EQ(SingleFrame[8], '\0');
  // 128 columns is the widest frame drawn; one more draws nothing.
  DrawFrame(1, 15, 128, 16, SingleFrame);
  EXPECT_EQ(CharAt(1, 15), 0xDA);
  DrawFrame(1, 18, 129, 19, SingleFrame);
  EXPECT_EQ(CharAt(1, 18), ' ');
  EXPECT_EQ(CharAt(1, 19), ' ');
  DrawFrame(30, 20, 29, 21, SingleFrame);  // width 0
  EXPECT_EQ(CharAt(30, 20), ' ');
}

TEST_F(WindowPrimsTest, StacksRestoreInReverseOrder) {
  Start(3);
  SetColours(2, 1);
  PushColours();
  SetColours(4, 5);
  PushColours();
  SetColours(7, 0);
  PopColours();
  EXPECT_EQ(Attribute, 0x54);
  PopColours();
  EXPECT_EQ(Attribute, 0x12);

  GotoXY(10, 5);
  PushCursorPos();
  GotoXY(30, 20);
  PushCursorPos();
  GotoXY(1, 1);
  PopCursorPos();
  EXPECT_EQ(BiosCursor().dl, 29);
  PopCursorPos();
  EXPECT_EQ(BiosCursor().dl, 9);
  EXPECT_EQ(BiosCursor().dh, 4);

  SetCursorSize(2);
  PushCursorSize();
  SetCursorSize(0);
  PopCursorSize();
  EXPECT_EQ(BiosCursor().ch, 6);
}

TEST_F(WindowPrimsTest, PopOnEmptyStackIsReportedAndChangesNothing) {
  Start(3);
  SetColours(3, 1);
  GotoXY(8, 9);
  SetCursorSize(0);
  for (void (*pop)() : {PopColours, PopCursorPos, PopCursorSize}) {
    ScopedReportCapture reports;
    pop();
    EXPECT_EQ(reports.messages(),
              std::vector<std::string>{"Misuse of Push/Pop routines in WindowPrims"});
  }
  EXPECT_EQ(Attribute, 0x13);
  EXPECT_EQ(BiosCursor().dl, 7);
  EXPECT_EQ(BiosCursor().ch, 0x20);
}

TEST_F(WindowPrimsTest, CursorSizeFromShape) {
  Start(3);
  struct Case {
    uint8_t start, end;
    uint16_t size;
  } cases[] = {{6, 7, 2}, {0x20, 7, 0}, {0x26, 7, 0}, {0, 7, 8}, {7, 6, 2}, {11, 12, 2}};
  for (const Case& c : cases) {
    platform::VideoRegisters r;
    r.ah = 0x01;
    r.ch = c.start;
    r.cl = c.end;
    platform::VideoBios(r);
    EXPECT_EQ(CurrentCursorSize(), c.size) << int(c.start) << "-" << int(c.end);
  }
}

TEST_F(WindowPrimsTest, SaveAndRestoreByMethod) {
  struct Case {
    uint8_t mode;
    const char* method;
  } cases[] = {{3, "DMA"}, {3, "ROM"}, {7, nullptr}, {4, nullptr}};
  struct Box {
    uint16_t left, top, right, bottom;
  } boxes[] = {{10, 5, 20, 8}, {1, 1, 80, 25}, {70, 20, 95, 31}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " " << (c.method ? c.method : ""));
    Start(c.mode, c.method);
    Paint();  // before the ShadowBuffer exists: it is filled from the screen
    const std::string before = Screen();
    for (const Box& b : boxes) {
      SavedRegion region;
      GotoXY(3, 4);
      SaveRegion(b.left, b.top, b.right, b.bottom, region);
      ClearRegion(b.left, b.top, b.right, b.bottom);
      WriteAt(b.left, b.top, "XXXX");
      EXPECT_TRUE(Screen() != before);
      GotoXY(3, 4);
      RestoreRegion(b.left, b.top, region);
      EXPECT_TRUE(Screen() == before) << b.left << "," << b.top;
      EXPECT_TRUE(IsNilHandle(region.cells));
      // The cell walks of the ROM method put the cursor back.
      EXPECT_EQ(BiosCursor().dl, 2);
      EXPECT_EQ(BiosCursor().dh, 3);
    }
    EXPECT_EQ(ShadowText(1, 1, 5), "abcde");
  }
}

TEST_F(WindowPrimsTest, RegionIsClippedToTheScreen) {
  Start(3);
  SavedRegion region;
  SaveRegion(70, 20, 95, 31, region);
  EXPECT_EQ(region.width, 11);
  EXPECT_EQ(region.size, 11 * 6 * 2);
  RestoreRegion(70, 20, region);
  SaveRegion(5, 5, 1, 1, region);  // corners the wrong way round: one cell
  EXPECT_EQ(region.width, 1);
  EXPECT_EQ(region.size, 2);
  RestoreRegion(5, 5, region);
}

// The BIOS's column count can change after the start (a program run from
// here may set another mode); the regions keep to the screen the ShadowBuffer
// was made for, so nothing is read or written beyond it.
TEST_F(WindowPrimsTest, RegionsKeepToTheShadowAfterAModeChange) {
  Start(1);  // 40 columns: a ShadowBuffer of 40 x 25 cells
  Paint();
  SavedRegion region;
  SaveRegion(1, 1, 40, 25, region);
  RestoreRegion(1, 1, region);
  platform::SetVideoMode(3);  // the BIOS data word says 80 now
  ASSERT_EQ(ScreenColumns(), 80);
  SaveRegion(1, 1, 80, 25, region);
  EXPECT_EQ(region.width, 40);
  EXPECT_EQ(region.size, 40 * 25 * 2);
  RestoreRegion(1, 1, region);
  SaveRegion(30, 2, 60, 2, region);
  EXPECT_EQ(region.width, 11);
  RestoreRegion(30, 2, region);
  EXPECT_EQ(ShadowText(1, 1, 3), "abc");
}

// Keys and console output go through the process's standard handles, so the
// ANSI cases run in a child process of their own, its keys read from a file
// and its standard output written to one. The child ends with 0 when it saw
// what it expected.
class AnsiWindowTest : public ScreenTest {
 public:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // A file name per test in the current directory (ctest's is the folder's
  // build directory), the same in parent and child.
  static std::string Base() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return std::string("screen_") + info->name();
  }
  // Inside the child: keys from input, standard output to a file.
  static void Feed(const std::string& input, const std::string& base) {
    std::ofstream(base + ".in", std::ios::binary) << input;
    std::freopen((base + ".in").c_str(), "rb", stdin);
    std::fflush(stdout);
    std::freopen((base + ".out").c_str(), "wb", stdout);
  }
  static std::string Output(const std::string& base) {
    std::fflush(stdout);
    std::ifstream in(base + ".out", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  [[noreturn]] static void Verdict(bool ok, const std::string& what) {
    if (!ok) std::fprintf(stderr, "unexpected: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
  }
};

TEST_F(AnsiWindowTest, CursorPositionAnswer) {
  struct Case {
    const char* answer;
    uint16_t column, row;
    const char* report;  // nullptr: none
  } cases[] = {
      {"[12;05R", 5, 12, nullptr},
      {"[3;7R", 7, 3, nullptr},
      {"[1x\b2;40R", 40, 12, nullptr},
      {"[07;09\r", 9, 7, nullptr},
      {"[ab;cdR", 1, 1, "[ab;cdR"},
      {"[12R", 1, 1, "[12R"},
      // As a terminal sends it, through the keyboard's sequence decoder; row 1
      // with column 5 is also what some terminals send for Ctrl-F3.
      {"\x1b[12;05R", 5, 12, nullptr},
      {"\x1b[1;5R", 5, 1, nullptr},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string base = Base() + std::to_string(i++);
    EXPECT_EXIT(
        {
          Feed(c.answer, base);
          Start(3, "ANSI");
          ScopedReportCapture reports;
          uint16_t column = 1;
          uint16_t row = 1;
          CurrentCursorPos(column, row);
          const bool reported = c.report != nullptr;
          Verdict(column == c.column && row == c.row &&
                      reports.messages().size() == (reported ? 1u : 0u) &&
                      (!reported || reports.messages()[0] == c.report) &&
                      Output(base) == "\x1b[0m\x1b[6n",
                  Output(base));
        },
        testing::ExitedWithCode(0), "")
        << c.answer;
  }
}

TEST_F(AnsiWindowTest, RestoreWritesRunsOfEqualAttribute) {
  const std::string base = Base();
  EXPECT_EXIT(
      {
        Feed("[05;10R", base);
        Start(3, "ANSI");
        SetColours(2, 1);
        WriteAt(10, 5, "ab");  // the ShadowBuffer is made here, zero elsewhere
        SavedRegion region;
        SaveRegion(10, 5, 14, 6, region);
        RestoreRegion(10, 5, region);
        const std::string expected =
            "\x1b[0m"
            "\x1b[0m\x1b[32m\x1b[44m"
            "\x1b[5;10Hab"
            "\x1b[6n"
            "\x1b[5;10Hab\x1b[0m\x1b[30m\x1b[40m   "
            "\x1b[6;10H     "
            "\x1b[5;10H"
            "\x1b[0m\x1b[32m\x1b[44m";
        Verdict(Output(base) == expected, Output(base));
      },
      testing::ExitedWithCode(0), "");
}

bool NoRoom(uint32_t) { return false; }

// A push checks for its record's room before it does anything else: without
// room no cursor position is asked for.
TEST_F(AnsiWindowTest, PushWithoutRoomEndsTheProgram) {
  const std::string base = Base();
  EXPECT_EXIT(
      {
        Feed("[05;10Rx", base);
        Start(3, "ANSI");
        StartWindowPrims();
        DosAvail = NoRoom;
        PushCursorPos();
        std::_Exit(1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(Output(base), "\x1b[0mToo little memory\r\n");
}

void ShowCursorShape() {
  platform::VideoRegisters r;
  r.ah = 0x03;
  platform::VideoBios(r);
  std::fprintf(stderr, "cursor %d-%d\n", r.ch, r.cl);
}

// The procedure registered first runs last, after the window primitives have
// set the cursor back.
TEST_F(AnsiWindowTest, CursorSizeRestoredAtProgramEnd) {
  EXPECT_EXIT(
      {
        AddTermProc(ShowCursorShape);
        StartWindowPrims();
        SetCursorSize(0);
        Halt(0);
      },
      testing::ExitedWithCode(0), "cursor 6-7");
}

}  // namespace
