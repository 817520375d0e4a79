/*
 * Exercises the video adapter through its public functions, checking register results, the cell
 * memory and the bytes sent to the terminal. The adapter is one object for the whole process, so
 * the fixture puts it back to a known mode with no terminal before each of its tests. Tests of
 * drawing then attach a pipe in place of the terminal and drain it after each step, so that a
 * check sees what that step drew. The setting from the environment needs an adapter not yet used
 * and is tested in a child process.
 */
#include "platform/video.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {
namespace {

// Works on a copy of the registers, so a caller can issue the same record again and sees results
// only in the returned one.
VideoRegisters Call(uint8_t ah, VideoRegisters r = {}) {
  r.ah = ah;
  VideoBios(r);
  return r;
}

// Valid in the colour modes; in mode 7 this segment is not decoded and the result is nullptr.
uint8_t* Cells() { return VideoMemory(0xB800); }

// A pipe that stands in for the terminal: what the renderer draws can be read
// back.
class FakeTerminal {
 public:
  FakeTerminal() {
    EXPECT_EQ(pipe(fds_), 0);
    // The write end stays open, so a blocking read on the empty pipe would wait forever; this way
    // it fails and ends the loop in Drain.
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    // The write end does block, and the same thread reads the pipe, so what is drawn between two
    // drains must fit in it.
    SetVideoTerminal(fds_[1]);
  }
  ~FakeTerminal() {
    // Detached before the descriptors are closed, so the renderer never holds a closed number; it
    // does not close a descriptor it was given.
    SetVideoTerminal(-1);
    close(fds_[0]);
    close(fds_[1]);
  }
  std::string Drain() {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  int fds_[2];
};

class VideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first so that no test draws on the developer's own /dev/tty.
    SetVideoTerminal(-1);
    SetFontService(true);
    SetVideoMode(3);
  }
};

TEST_F(VideoTest, ModeColumnsRowsAndSegments) {
  struct Case {
    uint8_t mode, rows;
    bool font_service;
    // What DL holds before the font call. The last case has 50 rows but no font service, so the
    // preset 24 must survive instead of becoming 49.
    uint8_t dl_preset;
    uint8_t columns, dl;
    uint16_t segment, other;
  } cases[] = {
      {3, 25, true, 0, 80, 24, 0xB800, 0xB000}, {3, 50, true, 0, 80, 49, 0xB800, 0xB000},
      {7, 25, true, 0, 80, 24, 0xB000, 0xB800}, {1, 25, true, 0, 40, 24, 0xB800, 0xB000},
      {6, 25, true, 0, 80, 24, 0xB800, 0xB000}, {3, 50, false, 24, 80, 24, 0xB800, 0xB000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " rows " << int(c.rows));
    SetVideoMode(c.mode, c.rows);
    SetFontService(c.font_service);
    VideoRegisters r = Call(0x0F);
    EXPECT_EQ(r.al, c.mode);
    EXPECT_EQ(r.ah, c.columns);
    EXPECT_EQ(BiosDataWord(0x4A), c.columns);
    VideoRegisters font;
    font.al = 0x30;
    font.dl = c.dl_preset;
    EXPECT_EQ(Call(0x11, font).dl, c.dl);
    EXPECT_NE(VideoMemory(c.segment), nullptr);
    EXPECT_EQ(VideoMemory(c.other), nullptr);
    SetFontService(true);
  }
}

TEST_F(VideoTest, WriteReadAndCursor) {
  VideoRegisters at;
  at.dh = 2, at.dl = 78;
  Call(0x02, at);
  VideoRegisters write;
  write.al = 'x', write.bl = 0x1E, write.ch = 0, write.cl = 5;  // 5 cells wrap to row 4
  Call(0x09, write);
  // Counted from 0, this is row 2, column 78, at byte 476. Two of the cells end that row and three
  // begin the next.
  const uint16_t start = (2 * 80 + 78) * 2;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Cells()[start + 2 * i], 'x');
    EXPECT_EQ(Cells()[start + 2 * i + 1], 0x1E);
  }
  // Byte 486 is the sixth cell, just past the count.
  EXPECT_EQ(Cells()[start + 10], ' ');
  VideoRegisters pos = Call(0x03);
  EXPECT_EQ(pos.dh, 2);  // 09h leaves the cursor where it was
  EXPECT_EQ(pos.dl, 78);
  VideoRegisters read = Call(0x08);
  EXPECT_EQ(read.al, 'x');
  EXPECT_EQ(read.ah, 0x1E);

  VideoRegisters shape;
  shape.ch = 0x20, shape.cl = 7;
  Call(0x01, shape);
  pos = Call(0x03);
  EXPECT_EQ(pos.ch, 0x20);
  EXPECT_EQ(pos.cl, 7);
  // A write at the last cell stops at the end of the screen.
  at.dh = 24, at.dl = 79;
  Call(0x02, at);
  // Of 200 cells only one fits; byte 4000, the first beyond 80 x 25, must keep the blank from the
  // mode reset.
  write.cl = 200;
  Call(0x09, write);
  EXPECT_EQ(Cells()[(24 * 80 + 79) * 2], 'x');
  EXPECT_EQ(Cells()[80 * 25 * 2], ' ');
}

TEST_F(VideoTest, ScrollUpClearsAndMovesRows) {
  for (uint8_t row = 0; row < 5; ++row) {
    // Written straight into memory without VideoMemoryChanged, which is enough here because the
    // test reads the memory back and has no terminal.
    Cells()[(row * 80 + 10) * 2] = static_cast<uint8_t>('A' + row);
  }
  VideoRegisters scroll;
  // One line up in rows 1 to 3, columns 10 to 12: B is lost, C and D move up, and row 3 is blanked
  // in 70h.
  scroll.al = 1, scroll.bh = 0x70, scroll.ch = 1, scroll.cl = 10, scroll.dh = 3, scroll.dl = 12;
  Call(0x06, scroll);
  EXPECT_EQ(Cells()[(0 * 80 + 10) * 2], 'A');  // outside the window
  EXPECT_EQ(Cells()[(1 * 80 + 10) * 2], 'C');
  EXPECT_EQ(Cells()[(2 * 80 + 10) * 2], 'D');
  EXPECT_EQ(Cells()[(3 * 80 + 10) * 2], ' ');
  EXPECT_EQ(Cells()[(3 * 80 + 10) * 2 + 1], 0x70);
  EXPECT_EQ(Cells()[(4 * 80 + 10) * 2], 'E');
  // AL = 0 clears; corners beyond the screen are clipped to it.
  scroll.al = 0, scroll.bh = 0x07, scroll.ch = 0, scroll.cl = 0, scroll.dh = 200, scroll.dl = 200;
  Call(0x06, scroll);
  EXPECT_EQ(Cells()[(4 * 80 + 10) * 2], ' ');
  EXPECT_EQ(Cells()[80 * 25 * 2 - 2], ' ');
}

TEST_F(VideoTest, RendererDrawsChangedCellsInColourAndUtf8) {
  FakeTerminal terminal;
  VideoRegisters at;
  at.dh = 2, at.dl = 4;
  Call(0x02, at);
  VideoRegisters write;
  write.al = static_cast<uint8_t>(0xC9), write.bl = 0x1E, write.cl = 1;
  Call(0x09, write);
  const std::string first = terminal.Drain();
  // Drawn with the terminal's cursor saved and restored, at row 3 column 5,
  // bright yellow on blue, as the double-line corner.
  EXPECT_EQ(first.substr(0, 2), "\0337");
  // Row 2 and column 4 count from 0, the terminal's from 1. Attribute 1Eh gives 93 on 44, and C9h
  // is U+2554, in UTF-8 E2 95 94.
  EXPECT_NE(first.find("\033[3;5H\033[0;93;44m\xE2\x95\x94"), std::string::npos) << first;
  EXPECT_NE(first.find("\0338"), std::string::npos);

  // The same cell again is not drawn again; a direct write into memory is
  // drawn once the adapter is told.
  Call(0x09, write);
  EXPECT_EQ(terminal.Drain().find("\xE2\x95\x94"), std::string::npos);
  Cells()[0] = 0xB3;
  Cells()[1] = 0x07;
  VideoMemoryChanged(0, 2);
  // The range of two bytes is exactly cell 0; 07h gives 37 on 40, and B3h is U+2502.
  EXPECT_NE(terminal.Drain().find("\033[1;1H\033[0;37;40m\xE2\x94\x82"), std::string::npos);

  VideoRegisters shape;
  shape.ch = 0x20, shape.cl = 7;
  Call(0x01, shape);
  // The first drawing already showed the cursor, so setting bit 5 is a change and is sent.
  EXPECT_NE(terminal.Drain().find("\033[?25l"), std::string::npos);
  shape.ch = 6;
  Call(0x01, shape);
  EXPECT_NE(terminal.Drain().find("\033[?25h"), std::string::npos);
}

TEST_F(VideoTest, MonochromeAttributesBecomeStyles) {
  // Must follow the fixture's mode 3, since the same attributes would come out as colours there.
  SetVideoMode(7);
  FakeTerminal terminal;
  struct Case {
    uint8_t attribute;
    const char* sgr;
  } cases[] = {
      {0x07, "\033[0m"},   {0x70, "\033[0;7m"}, {0x01, "\033[0;4m"},
      {0x00, "\033[0;8m"}, {0x0F, "\033[0;1m"}, {0x87, "\033[0;5m"},
  };
  uint8_t column = 0;
  for (const Case& c : cases) {
    VideoRegisters at;
    at.dl = column++;
    Call(0x02, at);
    VideoRegisters write;
    write.al = 'm', write.bl = c.attribute, write.cl = 1;
    Call(0x09, write);
    // The final "m" is part of each expected string, so an extra style in the sequence would make
    // the search fail.
    EXPECT_NE(terminal.Drain().find(c.sgr), std::string::npos) << int(c.attribute);
  }
}

TEST_F(VideoTest, WindowLinesGoToStandardErrorOnlyWithoutTerminal) {
  testing::internal::CaptureStderr();
  // The count bounds the text, not its terminator: 7 of the 12 characters are expected, with a
  // line end added.
  EchoWindowLine("Damaged file", 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Damaged\n");
  FakeTerminal terminal;
  testing::internal::CaptureStderr();
  EchoWindowLine("Damaged file", 12);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Needs no fixture, as the conversion uses the constant table and no adapter state. The cases
// cover results of one, two and three bytes.
TEST(Cp437Test, CharactersInUtf8) {
  struct Case {
    uint8_t c;
    const char* utf8;
  } cases[] = {
      {'A', "A"},       {0x00, " "},      {0xDA, "\u250C"}, {0xC4, "\u2500"},
      {0xBC, "\u255D"}, {0x82, "\u00E9"}, {0x01, "\u263A"}, {0xE1, "\u00DF"},
      {0xFF, "\u00A0"}, {0x7F, "\u2302"}, {0xB0, "\u2591"}, {0xFE, "\u25A0"},
  };
  for (const Case& c : cases) {
    char out[4];
    uint16_t n = Cp437ToUtf8(c.c, out);
    // The output has no terminating NUL, so the string is built from the returned length.
    EXPECT_EQ(std::string(out, n), c.utf8) << int(c.c);
  }
}

// The setting is read at the adapter's first use, so the test runs in a fresh
// process.
TEST(VideoSettingTest, ModeFromEnvironment) {
  // This style runs the test binary anew for the child; a plain fork would inherit an adapter that
  // earlier tests had started, and the setting would be ignored.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("BOXSWEEP_VIDEO_MODE", "7", 1);
  // The child hands the mode back as its exit code: AL from function 0Fh must be 7.
  EXPECT_EXIT(
      {
        VideoRegisters r;
        r.ah = 0x0F;
        VideoBios(r);
        std::_Exit(r.al);
      },
      testing::ExitedWithCode(7), "");
  unsetenv("BOXSWEEP_VIDEO_MODE");
}

}  // namespace
}  // namespace platform
