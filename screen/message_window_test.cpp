#include "screen/message_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/report_capture.h"
#include "errors/report_error.h"
#include "lists/gen_list.h"
#include "screen/screen_output.h"
#include "screen/screen_test_support.h"
#include "screen/window_prims.h"

namespace {

class MessageWindowTest : public ScreenTest {
 public:
  static void SetUpTestSuite() {
    ScreenTest::SetUpTestSuite();
    StartWindowPrims();
  }
};

std::vector<std::string> Break(const std::string& message) {
  char lines[kMessageLines][kMessageLineLength + 1];
  const uint16_t n = BreakMessage(ConstStr(message.data(), message.size()), lines);
  return std::vector<std::string>(lines, lines + n);
}

TEST(BreakMessageTest, LinesOfThirty) {
  const std::string hundred(100, 'x');
  struct Case {
    std::string message;
    std::vector<std::string> lines;
  } cases[] = {
      {hundred, {std::string(30, 'x'), std::string(30, 'x'), std::string(30, 'x'), "xxxxxxxxxx"}},
      {std::string(30, 'y'), {std::string(30, 'y')}},
      {"", {}},
      // The line keeps the last blank or hyphen among its 30 characters.
      {"The record manager is not loaded, so the run stops",
       {"The record manager is not ", "loaded, so the run stops"}},
      {"Forty-two characters of hyphen-joined text",
       {"Forty-two characters of ", "hyphen-joined text"}},
      {std::string(29, 'a') + "-" + "bbb", {std::string(29, 'a') + "-", "bbb"}},
      {std::string(30, 'a') + " b", {std::string(30, 'a'), " b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Break(c.message), c.lines) << c.message;
  EXPECT_EQ(Break(std::string(600, 'z')).size(), 18u);
}

TEST_F(MessageWindowTest, PlacementAndSize) {
  Start(3);
  const std::string hundred(100, 'm');
  {
    ScriptedKeys keys({'c'});
    uint16_t key = 0;
    MessageWindow(6, ConstStr(hundred.data(), hundred.size()), AnyKey, key);
    EXPECT_EQ(key, 'c');
    // Four lines of 30: the box runs from column 44 to 77, rows 3 to 10.
    EXPECT_EQ(keys.Text(0, 44, 3, 34), "\xDA" + std::string(32, '\xC4') + "\xBF");
    EXPECT_EQ(keys.Text(0, 44, 4, 34), "\xB3" + std::string(32, ' ') + "\xB3");
    EXPECT_EQ(keys.Text(0, 46, 5, 30), std::string(30, 'm'));
    EXPECT_EQ(keys.Text(0, 46, 8, 11), std::string(10, 'm') + " ");
    EXPECT_EQ(keys.Text(0, 44, 9, 1), "\xB3");
    EXPECT_EQ(keys.Text(0, 44, 10, 34), "\xC0" + std::string(32, '\xC4') + "\xD9");
    EXPECT_EQ(keys.cursor_shapes()[0] & 0x20, 0x20);  // hidden while the window is up
  }
  // A short message still gets a text 23 characters wide; each position code
  // has its corner.
  for (uint8_t position = 0; position < 8; ++position) {
    ScriptedKeys keys({'c'});
    uint16_t key = 0;
    MessageWindow(position, "Hi", AnyKey, key);
    const WindowCorner corner = WindowPlaces[position];
    EXPECT_EQ(keys.CharAt(0, corner.left, corner.top), 0xDA) << int(position);
    EXPECT_EQ(keys.CharAt(0, corner.left + 26, corner.top), 0xBF) << int(position);
    EXPECT_EQ(keys.CharAt(0, corner.left, corner.top + 4), 0xC0) << int(position);
    EXPECT_EQ(keys.Text(0, corner.left + 2, corner.top + 2, 2), "Hi") << int(position);
  }
  EXPECT_EQ(WindowPlaces[6].left, 44);
  EXPECT_EQ(WindowPlaces[6].top, 3);
}

TEST_F(MessageWindowTest, EverythingAsBeforeAfterTheWindow) {
  for (const char* method : {"DMA", "ROM"}) {
    SCOPED_TRACE(method);
    Start(3, method);
    Paint();
    SetColours(2, 1);
    GotoXY(10, 12);
    SetCursorSize(2);
    const std::string before = Screen();
    ScriptedKeys keys({'c'});
    uint16_t key = 0;
    MessageWindow(6, "Disk full", AnyKey, key);
    EXPECT_EQ(keys.Text(0, 46, 5, 9), "Disk full");
    EXPECT_TRUE(Screen() == before);
    EXPECT_EQ(Foreground, 2);
    EXPECT_EQ(Background, 1);
    const platform::VideoRegisters r = BiosCursor();
    EXPECT_EQ(r.dl, 9);
    EXPECT_EQ(r.dh, 11);
    EXPECT_EQ(r.ch, 6);
    EXPECT_EQ(r.cl, 7);
  }
}

TEST_F(MessageWindowTest, AskAbortInWindow) {
  Start(3);
  EXPECT_EQ(AskAbort, WindowAskAbort);
  struct Case {
    uint16_t key;
    bool abort;
  } cases[] = {{'c', false}, {'C', false}, {'x', true}, {315, true}, {13, true}};
  for (const Case& c : cases) {
    ScriptedKeys keys({c.key});
    testing::internal::CaptureStderr();
    EXPECT_EQ(WindowAskAbort("Disk full"), c.abort) << c.key;
    // Without a terminal the window's lines go to standard error as well.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Disk full. Press C to \ncontinue, anything else to \nabort.\n");
    EXPECT_EQ(keys.CharAt(0, 44, 3), 0xDA);
  }
}

TEST_F(MessageWindowTest, ReportErrorContinuesOrEnds) {
  Start(3);
  {
    ScriptedKeys keys({'c'});
    testing::internal::CaptureStderr();
    ReportError(ConstStr("Disk full"));
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(keys.screens().size(), 1u);
    EXPECT_EQ(keys.Text(0, 46, 5, 9), "Disk full");
  }
  EXPECT_EXIT(
      {
        ScriptedKeys keys({'x'});
        ReportError(ConstStr("Disk full"));
      },
      testing::ExitedWithCode(0), "");
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0, end;
  while ((end = text.find('\n', at)) != std::string::npos) {
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A list of lines laid out to the window: a paragraph joined and broken to
// the width (the longest line, at most 80 - 47 = 33), at most 25 - 17 = 8
// lines shown, only texts written, the caller's list untouched.
TEST_F(MessageWindowTest, ListWindowLaysOutTheLines) {
  Start(3);
  List lines = kNilList;
  NewList(lines);
  const std::vector<std::string> texts = {
      "NdxDam: The index of the message store is damaged beyond use.", "Run the rebuild."};
  for (const std::string& t : texts) {
    Insert(ConstStr(t.c_str(), t.size() + 1), kTextKind, lines, ListLength(lines) + 1);
  }
  const char tagged[4] = {' ', ' ', 'Z', 'Z'};  // starts a paragraph of its own
  InsertBytes(tagged, sizeof tagged, 5, lines, ListLength(lines) + 1);
  Insert(" An indented line stays apart.", kTextKind, lines, ListLength(lines) + 1);
  for (int i = 0; i < 10; ++i) Insert(" more", kTextKind, lines, ListLength(lines) + 1);
  ScriptedKeys keys({'c'});
  testing::internal::CaptureStderr();
  uint16_t key = 0;
  ListWindow(6, lines, AnyKey, key);
  const std::vector<std::string> shown = SplitLines(testing::internal::GetCapturedStderr());
  EXPECT_EQ(key, 'c');
  EXPECT_EQ(shown,
            (std::vector<std::string>{
                "NdxDam: The index of the message ", "store is damaged beyond use. Run ",
                "the rebuild.", " An indented line stays apart.", " more", " more", " more"}));
  // Width 33: the box runs from column 44 to 80 and rows 3 to 14; the tagged
  // element's row stays blank.
  EXPECT_EQ(keys.CharAt(0, 80, 3), 0xBF);
  EXPECT_EQ(keys.CharAt(0, 44, 14), 0xC0);
  EXPECT_EQ(keys.Text(0, 46, 6, 33), "store is damaged beyond use. Run ");
  EXPECT_EQ(keys.Text(0, 46, 8, 4), "    ");
  EXPECT_EQ(ListLength(lines), 14);
  char first[80];
  int16_t kind = 0;
  GetElmt(lines, 1, first, kind);
  EXPECT_STREQ(first, texts[0].c_str());
  DisposeList(lines);
}

constexpr char kClosing[] =
    "Press C if you wish to continue at your own risk, or any other key to abort.";
const std::vector<std::string> kClosingLines = {"Press C if you wish to continue ",
                                                "at your own risk, or any other ", "key to abort."};

// A ListWindow of the given elements (texts, or a kind and bytes) with the
// closing question last; the lines it wrote, and the reports made meanwhile.
struct Element {
  std::string bytes;
  int16_t kind = kTextKind;
};
std::vector<std::string> ShowList(const std::vector<Element>& elements,
                                  std::vector<std::string>& reports, uint16_t& rows_used) {
  List lines = kNilList;
  NewList(lines);
  for (const Element& e : elements) {
    InsertBytes(e.bytes.data(), static_cast<uint16_t>(e.bytes.size()), e.kind, lines, 0xFFFF);
  }
  Insert(kClosing, kTextKind, lines, 0xFFFF);
  ScriptedKeys keys({'c'});
  ScopedReportCapture capture;
  testing::internal::CaptureStderr();
  uint16_t key = 0;
  ListWindow(6, lines, AnyKey, key);
  const std::vector<std::string> shown = SplitLines(testing::internal::GetCapturedStderr());
  reports = capture.messages();
  // The bottom-left corner of the frame tells how many rows the box has.
  rows_used = 0;
  for (uint16_t row = 4; row <= 25; ++row) {
    if (keys.CharAt(0, 44, row) == 0xC0) rows_used = row - 6;
  }
  DisposeList(lines);
  return shown;
}

// However long the entry, its last rows show the question: text lines are
// left out to make room for it (8 rows on a 25-row screen).
TEST_F(MessageWindowTest, ListWindowAlwaysShowsTheClosingQuestion) {
  Start(3);
  struct Case {
    int entry_lines;
    int text_shown;
  } cases[] = {{1, 1}, {5, 5}, {6, 5}, {12, 5}, {40, 5}};
  for (const Case& c : cases) {
    std::vector<Element> entry;
    std::vector<std::string> expected;
    for (int i = 1; i <= c.entry_lines; ++i) {
      // Indented lines are paragraphs of their own: one row each.
      entry.push_back({" line " + std::to_string(i)});
      if (i <= c.text_shown) expected.push_back(entry.back().bytes);
    }
    expected.insert(expected.end(), kClosingLines.begin(), kClosingLines.end());
    std::vector<std::string> reports;
    uint16_t rows = 0;
    EXPECT_EQ(ShowList(entry, reports, rows), expected) << c.entry_lines;
    EXPECT_EQ(rows, expected.size()) << c.entry_lines;
    EXPECT_TRUE(reports.empty());
  }
}

// Elements of another kind are never written, joined or joined into, whether
// they start with a blank or not.
TEST_F(MessageWindowTest, ListWindowWritesOnlyTexts) {
  Start(3);
  struct Case {
    std::vector<Element> elements;
    std::vector<std::string> shown;
  } cases[] = {
      {{{"First text"}, {"ZZ tagged", 5}, {"Next text"}}, {"First text", "Next text"}},
      {{{"YY", 5}, {"Text after it"}}, {"Text after it"}},
      {{{"A paragraph"}, {"joined here"}, {"\x01\x02", 300}}, {"A paragraph joined here"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected = c.shown;
    expected.insert(expected.end(), kClosingLines.begin(), kClosingLines.end());
    std::vector<std::string> reports;
    uint16_t rows = 0;
    EXPECT_EQ(ShowList(c.elements, reports, rows), expected) << c.shown[0];
    EXPECT_EQ(rows, c.elements.size() + 3 - (c.shown[0] == "A paragraph joined here"));
    EXPECT_TRUE(reports.empty()) << reports.front();
  }
}

}  // namespace
