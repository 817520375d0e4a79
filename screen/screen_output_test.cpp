/*
 * Checks the screen output through what it leaves behind: the module's global state, the cells in
 * video memory and in the ShadowBuffer, and, under ANSI, the bytes captured from standard output.
 * Because that state is global, a test calls Start to set the BIOS mode and "VideoMethod" and
 * choose afresh before it writes anything. Where the reset sent at the start is part of the
 * expected text, the capture opens before Start; otherwise it opens after.
 */
#include "screen/screen_output.h"

#include <gtest/gtest.h>

#include <string>

#include "errors/report_capture.h"
#include "platform/video.h"
#include "screen/screen_test_support.h"

namespace {

using ScreenOutputTest = ScreenTest;

TEST_F(ScreenOutputTest, MethodRetraceAndColourByModeAndVariable) {
  // The rows show the rules against each other. The variable is matched without regard to case,
  // and an unknown word counts as unset. Modes 4, 6 and 16 get ROM even when "DMA" is asked for.
  // Unset, mode 3 waits for the retrace and mode 7 does not; "DMA" and "DMAWAIT" override that.
  struct Case {
    uint8_t mode;
    const char* variable;
    ScreenMethodKind method;
    bool retrace;
    uint16_t segment;
    bool colour;
  } cases[] = {
      {3, nullptr, kDmaMethod, true, 0xB800, true},
      {3, "DMA", kDmaMethod, false, 0xB800, true},
      {3, "dmawait", kDmaMethod, true, 0xB800, true},
      {3, "Rom", kRomMethod, true, 0xB800, true},
      {3, "other", kDmaMethod, true, 0xB800, true},
      {2, nullptr, kDmaMethod, true, 0xB800, false},
      {7, nullptr, kDmaMethod, false, 0xB000, false},
      {7, "DMAWAIT", kDmaMethod, true, 0xB000, false},
      {6, "DMA", kRomMethod, false, 0xB800, false},
      {4, nullptr, kRomMethod, true, 0xB800, true},
      {16, nullptr, kRomMethod, false, 0xB800, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "mode " << int(c.mode) << " " << (c.variable ? c.variable : "(unset)"));
    // Must exist before Start, so that a report raised while starting is caught.
    ScopedReportCapture reports;
    Start(c.mode, c.variable);
    EXPECT_EQ(ScreenMethod, c.method);
    EXPECT_EQ(ScreenMode, c.mode);
    EXPECT_EQ(RetraceWait, c.retrace);
    EXPECT_EQ(CopyToScreen, c.retrace ? RetraceCopy : PlainCopy);
    EXPECT_EQ(VideoSegment, c.segment);
    EXPECT_EQ(VideoAddress, platform::VideoMemory(c.segment));
    EXPECT_NE(VideoAddress, nullptr);
    EXPECT_EQ(ColourDisplay, c.colour);
    EXPECT_EQ(Attribute, 0x07);
    EXPECT_TRUE(reports.messages().empty());
  }
}

TEST_F(ScreenOutputTest, AnsiStartsWithResetAndFixedScreen) {
  testing::internal::CaptureStdout();
  // Mode 7 is asked for to show that ANSI ignores it: the module then says mode 2 and monochrome.
  Start(7, "ansi");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\x1b[0m");
  EXPECT_EQ(ScreenMethod, kAnsiMethod);
  EXPECT_EQ(ScreenMode, 2);
  EXPECT_EQ(ScreenColumns(), 80);
  EXPECT_EQ(ScreenRows(), 25);
  EXPECT_FALSE(ColourDisplay);
}

TEST_F(ScreenOutputTest, ModeAboveSixteenIsReportedAndKept) {
  ScopedReportCapture reports;
  Start(19);
  EXPECT_EQ(reports.messages(), std::vector<std::string>{"Unrecognized Screen Mode"});
  EXPECT_EQ(ScreenMode, 19);
  EXPECT_EQ(ScreenMethod, kRomMethod);
}

TEST_F(ScreenOutputTest, RowsFromFontServiceColumnsFromBiosWord) {
  // Start takes no row count and would set the mode again without the 50 rows, so its last steps
  // are done by hand here.
  platform::SetVideoMode(3, 50);
  RestartScreenOutput();
  StartScreenOutput();
  EXPECT_EQ(ScreenRows(), 50);
  platform::SetFontService(false);
  Start(3);
  EXPECT_EQ(ScreenRows(), 25);  // the preset 24 + 1
  // The font service setting belongs to the platform and outlives Start, so it is switched on
  // again here.
  platform::SetFontService(true);
  Start(1);
  EXPECT_EQ(ScreenColumns(), 40);
}

TEST_F(ScreenOutputTest, WriteAtClipsAndKeepsShadow) {
  // Both methods must leave the same cells, so one set of expectations serves for the two.
  for (const char* method : {"DMA", "ROM"}) {
    SCOPED_TRACE(method);
    Start(3, method);
    SetColours(14, 1);
    // Column 79 of 80 leaves two cells, so five characters are cut to "ab" and the cursor ends at
    // 79 + 2 = 81, one past the edge.
    WriteAt(79, 3, "abcde", 5);
    EXPECT_EQ(Text(79, 3, 2), "ab");
    EXPECT_EQ(AttrAt(80, 3), 0x1E);
    EXPECT_EQ(CharAt(1, 4), ' ');  // nothing wrapped to the next row
    EXPECT_EQ(CursorColumn, 81);
    EXPECT_EQ(CursorRow, 3);
    EXPECT_EQ(ShadowText(79, 3, 2), "ab");
    WriteAt(0, 30, "xy");  // the string form; clamped into the screen
    EXPECT_EQ(Text(1, 25, 2), "xy");
    WriteAt(5, 5, "zz", 0);
    EXPECT_EQ(CharAt(5, 5), ' ');
  }
}

TEST_F(ScreenOutputTest, AnsiWriteAtGoesThroughStandardOutput) {
  testing::internal::CaptureStdout();
  Start(3, "ANSI");
  WriteAt(79, 2, "abcde", 5);
  // Clamped to column 80, row 25. The sequence names the row first, hence 25;80.
  GotoXY(200, 300);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\x1b[0m\x1b[2;79Hab\x1b[25;80H");
  EXPECT_EQ(ShadowText(79, 2, 2), "ab");
}

TEST_F(ScreenOutputTest, ClearRegionByMethod) {
  Start(3);
  Paint();
  // Green on blue gives 1 * 16 + 2 = 0x12, an attribute Paint puts in no cell of row 3 by itself
  // at column 3.
  SetColours(2, 1);
  ClearRegion(3, 2, 5, 3);
  EXPECT_EQ(Text(2, 2, 5), std::string(1, CharAt(2, 2)) + "   " + char(CharAt(6, 2)));
  EXPECT_EQ(AttrAt(3, 3), 0x12);
  EXPECT_NE(CharAt(3, 4), ' ');
  ClearRegion(0, 24, 200, 200);  // clipped to the screen's edges
  EXPECT_EQ(Text(1, 24, 80), std::string(80, ' '));
  EXPECT_EQ(Text(1, 25, 80), std::string(80, ' '));

  Start(4);  // a graphics mode writes blanks cell by cell
  Paint();
  ClearRegion(2, 1, 4, 1);
  EXPECT_EQ(Text(2, 1, 3), "   ");
  // Paint gives cell i the letter 'a' + i % 26, and column 5 of row 1 is cell 4, just right of the
  // blanked part.
  EXPECT_EQ(CharAt(5, 1), 'a' + 4);

  testing::internal::CaptureStdout();
  Start(3, "ANSI");
  // The full screen goes out as one erase sequence, while a part is sent as positioned runs of
  // blanks. Writing the bottom right cell can make a terminal scroll, so row 25 gets two blanks
  // where row 24 gets three.
  ClearRegion(1, 1, 80, 25);
  ClearRegion(78, 24, 80, 25);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\x1b[0m\x1b[2J\x1b[24;78H   \x1b[25;78H  ");  // the last cell is left out
}

TEST_F(ScreenOutputTest, CursorSizeAndPosition) {
  // The end line stays at 7 in mode 3 and 13 in mode 7, and the start is end - lines + 1: 2 lines
  // in mode 7 give 13 - 2 + 1 = 12. Too many lines stop at start 0, and 0 lines set the hide bit
  // 0x20.
  struct Case {
    uint8_t mode;
    uint16_t lines;
    uint8_t start, end;
  } cases[] = {
      {3, 0, 0x20, 7}, {3, 2, 6, 7},   {3, 8, 0, 7},   {3, 20, 0, 7},
      {7, 2, 12, 13},  {7, 14, 0, 13}, {7, 15, 0, 13}, {7, 0, 0x20, 13},
  };
  for (const Case& c : cases) {
    Start(c.mode);
    SetCursorSize(c.lines);
    platform::VideoRegisters r = BiosCursor();
    EXPECT_EQ(r.ch, c.start) << int(c.mode) << " " << c.lines;
    EXPECT_EQ(r.cl, c.end) << int(c.mode) << " " << c.lines;
  }
  Start(3);
  GotoXY(12, 7);
  // The BIOS counts from 0, so column 12, row 7 is read back as 11 and 6.
  EXPECT_EQ(BiosCursor().dl, 11);
  EXPECT_EQ(BiosCursor().dh, 6);
  GotoXY(100, 40);
  EXPECT_EQ(BiosCursor().dl, 79);
  EXPECT_EQ(BiosCursor().dh, 24);
}

TEST_F(ScreenOutputTest, ColourPairsAndStyles) {
  Start(3);
  // Adding 8 to the foreground means bold and adding 8 to the background means blink. Thus 9 on 0
  // is bold and underline, while 7 on 8 gives 8 * 16 + 7 = 0x87.
  struct Case {
    uint8_t f, b, styles, attribute;
  } pairs[] = {
      {7, 0, 1 << kNormalStyle, 0x07},
      {15, 0, 1 << kNormalStyle | 1 << kBoldStyle, 0x0F},
      {1, 0, 1 << kNormalStyle | 1 << kUnderlineStyle, 0x01},
      {9, 0, 1 << kNormalStyle | 1 << kBoldStyle | 1 << kUnderlineStyle, 0x09},
      {0, 0, 1 << kHiddenStyle, 0x00},
      {0, 7, 1 << kNormalStyle | 1 << kReverseStyle, 0x70},
      {7, 8, 1 << kBlinkStyle, 0x87},
  };
  for (const Case& c : pairs) {
    SetColours(c.f, c.b);
    EXPECT_EQ(StyleSet, c.styles) << int(c.f) << " on " << int(c.b);
    EXPECT_EQ(Attribute, c.attribute) << int(c.f) << " on " << int(c.b);
  }
  // Styles build on each other, starting from the colours in force.
  SetColours(7, 0);
  // The order of the steps matters, since each starts from the pair the one before left: underline
  // makes 1 on 0, bold adds 8 for 9 on 0, and blink later turns background 7 into 15.
  struct Step {
    uint8_t style, f, b;
  } steps[] = {
      {kUnderlineStyle, 1, 0}, {kBoldStyle, 9, 0},   {kReverseStyle, 8, 7},
      {kBlinkStyle, 8, 15},    {kNormalStyle, 7, 0}, {kHiddenStyle, 0, 0},
  };
  for (const Step& s : steps) {
    SelectStyle(s.style);
    EXPECT_EQ(Foreground, s.f) << int(s.style);
    EXPECT_EQ(Background, s.b) << int(s.style);
    EXPECT_EQ(Attribute, s.b * 16 + s.f) << int(s.style);
  }
}

TEST_F(ScreenOutputTest, AnsiColoursAndStylesAreSentOnlyOnChange) {
  testing::internal::CaptureStdout();
  Start(3, "ANSI");
  SetColours(2, 1);
  SetColours(2, 1);
  SelectStyle(kBlinkStyle);
  SelectStyle(kBlinkStyle);
  // ANSI counts as monochrome, so the style decides and the pair is passed over. The request
  // replaces the blink set before, which takes a reset first; the repeat sends nothing.
  RequestColours(7, 0, kUnderlineStyle);
  RequestColours(7, 0, kUnderlineStyle);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\x1b[0m"
            "\x1b[0m\x1b[32m\x1b[44m"
            "\x1b[5m"
            "\x1b[0m\x1b[4m");
  EXPECT_EQ(StyleSet, 1 << kUnderlineStyle);
}

// Every PC colour reaches the terminal as the same colour: blue as blue,
// not red, and the bright ones as bright codes.
TEST_F(ScreenOutputTest, AnsiColoursAreTheTerminalsColours) {
  // The PC has blue in bit 0 and red in bit 2, the terminal the other way round, so 1 and 4 trade
  // places, as do 3 and 6. Colour 12 is 8 + 4, which becomes 90 + 1 = 91.
  const struct {
    uint8_t f, b;
    const char* sent;
  } cases[] = {
      {1, 0, "\x1b[0m\x1b[34m\x1b[40m"},     // blue on black
      {4, 1, "\x1b[0m\x1b[31m\x1b[44m"},     // red on blue
      {3, 6, "\x1b[0m\x1b[36m\x1b[43m"},     // cyan on brown
      {6, 3, "\x1b[0m\x1b[33m\x1b[46m"},     // brown on cyan
      {2, 5, "\x1b[0m\x1b[32m\x1b[45m"},     // green on magenta
      {0, 7, "\x1b[0m\x1b[30m\x1b[47m"},     // black on light grey
      {8, 7, "\x1b[0m\x1b[90m\x1b[47m"},     // dark grey on light grey
      {9, 8, "\x1b[0m\x1b[94m\x1b[100m"},    // light blue on dark grey
      {12, 9, "\x1b[0m\x1b[91m\x1b[104m"},   // light red on light blue
      {14, 11, "\x1b[0m\x1b[93m\x1b[106m"},  // yellow on light cyan
      {15, 15, "\x1b[0m\x1b[97m\x1b[107m"},  // white on white
  };
  for (const auto& c : cases) {
    // Started before the capture, so that the start's own reset stays out of the compared text.
    Start(3, "ANSI");
    testing::internal::CaptureStdout();
    SetColours(c.f, c.b);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.sent) << int(c.f) << " " << int(c.b);
  }
}

TEST_F(ScreenOutputTest, ColourRequestByDisplay) {
  Start(3);
  SetColours(2, 1);
  RequestColours(7, 0, kReverseStyle);
  EXPECT_EQ(Attribute, 0x07);  // colour display: the pair
  Start(7);
  SetColours(2, 1);
  RequestColours(7, 0, kReverseStyle);
  EXPECT_EQ(StyleSet, 1 << kReverseStyle);  // monochrome: the style
  EXPECT_EQ(Attribute, 0x70);
  SetColours(3, 3);
  // Set by hand so that style and colours disagree. Had the request applied the style again, the
  // attribute would be 0x70 and not 0x33.
  StyleSet = 1 << kReverseStyle;
  RequestColours(7, 0, kReverseStyle);  // the style is in force: nothing changes
  EXPECT_EQ(Attribute, 0x33);
}

// Standard output stands in for the terminal.
TEST_F(ScreenOutputTest, DmaWritesReachTheTerminal) {
  Start(3);
  testing::internal::CaptureStdout();
  platform::SetVideoTerminal(1);
  // Byte C9h is the double-line corner of the PC character set and must arrive as its three UTF-8
  // bytes, after the position and the colours of attribute 0x07.
  WriteAt(1, 1, "\xC9", 1);
  platform::SetVideoTerminal(-1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("\x1b[1;1H\x1b[0;37;40m\xE2\x95\x94"),
            std::string::npos);
}

}  // namespace
