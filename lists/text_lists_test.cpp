#include "lists/text_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lists/gen_list.h"
#include "lists/list_conversions.h"
#include "lists/list_test_support.h"
#include "text/text_streams.h"

namespace {

using Strings = std::vector<std::string>;

using TextListsTest = ListTest;

// One Reflow from line 1 with the cursor at its start.
struct ReflowRun {
  uint16_t line = 1;
  uint16_t cursorLine = 1;
  uint16_t cursorColumn = 0;
  int16_t linesAdded = 0;
  int16_t charsAdded = 0;
  uint32_t offset = 0;
  void Lay(List l, uint16_t indent, uint16_t width) {
    Reflow(l, indent, width, line, cursorLine, cursorColumn, linesAdded, charsAdded, offset);
  }
};

TEST_F(TextListsTest, LinesAreMeasuredUpToTheirNul) {
  List l = Texts({"   x", "   ", "", "x"});
  const int16_t firstNonBlank[] = {3, 3, -1, 0};
  for (uint16_t i = 1; i <= 4; ++i) EXPECT_EQ(FirstNonBlank(l, i), firstNonBlank[i - 1]) << i;
  EXPECT_EQ(TextLength(l, 1), 4);
  EXPECT_EQ(TextLength(l, 3), 0);
  EXPECT_EQ(MaxTextLength(l), 4);
  EXPECT_EQ(TextTotal(l, 2, 100), 4u);  // lines 2 to 4
  EXPECT_EQ(TextTotal(l, 5, 100), 0u);
  EXPECT_EQ(TextTotal(l, 1, 2), 7u);
  InsertBytes("raw\0bytes", 9, 0, l, 65535);  // not a text: its size counts
  EXPECT_EQ(TextLength(l, 5), 9);
  DisposeList(l);

  // Lines loaded in place carry no NUL: all their bytes count.
  Handle block;
  List lines = InPlaceLines("ab\r\n  c\r\n", block);
  EXPECT_EQ(TextLength(lines, 1), 2);
  EXPECT_EQ(FirstNonBlank(lines, 2), 2);
  EXPECT_EQ(MaxTextLength(lines), 3);
  DisposeList(lines);

  List empty;
  NewList(empty);
  EXPECT_EQ(MaxTextLength(empty), 0);
  DisposeList(empty);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(TextListsTest, InsertTextSplicesClampsAndTurnsElementsIntoTexts) {
  List l = Texts({"held"});
  InsertBytes("1234", 4, 0, l, 2);
  InsertText(l, 1, "XY", 2, 2);
  InsertText(l, 1, "!", 1, 500);  // clamped to the end
  EXPECT_EQ(Bytes(l, 1), std::string("heXYld!") + '\0');
  InsertText(l, 2, "-", 1, 0);
  EXPECT_EQ(Reports(), Strings{"Not a string"});
  EXPECT_EQ(ElementKind(l, 2), kTextKind);
  EXPECT_EQ(Bytes(l, 2), std::string("-1234") + '\0');
  DisposeList(l);
}

TEST_F(TextListsTest, InsertTextBeyondTheLargestBlockChangesNothing) {
  const std::string longText(65000, 'L');
  List l = Texts({longText});
  const std::string more(600, 'M');
  InsertText(l, 1, more.data(), 600, 10);
  EXPECT_EQ(ListStatus, 6);
  EXPECT_EQ(Reports(), Strings{"Lack Memory"});
  EXPECT_EQ(Bytes(l, 1), longText + '\0');
  DisposeList(l);
}

// Whatever memory is left, an insertion either happens or is refused with
// "Lack Memory" and the line as it was; it never ends the program.
TEST_F(TextListsTest, InsertTextShortOfMemoryIsRefusedAtAnyAmountLeft) {
  int refused = 0, done = 0;
  for (uint32_t room = 0; room <= 160; ++room) {
    List l = Texts({"line of text", "next"});
    LeaveHeap(room);
    InsertText(l, 1, " and more", 9, 12);
    const uint8_t status = ListStatus;
    RestoreHeap();
    if (status == 6) {
      ++refused;
      EXPECT_EQ(Reports(), Strings{"Lack Memory"}) << room;
      EXPECT_EQ(Lines(l), (Strings{"line of text", "next"})) << room;
    } else {
      ++done;
      EXPECT_TRUE(Reports().empty()) << room;
      EXPECT_EQ(Lines(l), (Strings{"line of text and more", "next"})) << room;
    }
    ClearReports();
    DisposeList(l);
  }
  // The range covers both outcomes.
  EXPECT_GT(refused, 0);
  EXPECT_GT(done, 0);
}

TEST_F(TextListsTest, ReflowJoinsAndBreaksOneParagraph) {
  struct Case {
    Strings lines;
    uint16_t indent, width;
    Strings laidOut;
    int16_t linesAdded;
    uint16_t lineAfter;
  };
  const Case cases[] = {
      {{"aaa bbb", "ccc ddd eee"}, 0, 10, {"aaa bbb ", "ccc ddd ", "eee"}, 1, 4},
      {{std::string(30, 'x')},
       0,
       10,
       {std::string(11, 'x'), std::string(11, 'x'), std::string(8, 'x')},
       2,
       4},
      // An indented line does not continue a paragraph of indent 0: the
      // layout stops after the first line, which fits.
      {{"short", "  indented", "more"}, 0, 10, {"short", "  indented", "more"}, 0, 2},
      {{"aaaa bbbb", "  cccc dddd"}, 2, 10, {"aaaa bbbb ", "  cccc ", "  dddd"}, 1, 4},
      {{"one", "", "two"}, 0, 10, {"one", "", "two"}, 0, 2},  // a blank line ends it
      // Narrower than the indent: a cut must still shorten the text.
      {{"abcdefgh"}, 1, 3, {"abcd", " efg", " h"}, 2, 4},
      {{"    abcdef"}, 4, 2, {"    abcdef"}, 0, 2},
  };
  for (const Case& c : cases) {
    List l = Texts(c.lines);
    ReflowRun run;
    run.linesAdded = 99;
    run.charsAdded = 99;
    run.Lay(l, c.indent, c.width);
    EXPECT_EQ(Lines(l), c.laidOut) << c.lines[0];
    EXPECT_EQ(run.linesAdded, c.linesAdded) << c.lines[0];
    EXPECT_EQ(run.line, c.lineAfter) << c.lines[0];
    EXPECT_EQ(run.offset, 0u);  // not asked for
    DisposeList(l);
  }
  EXPECT_TRUE(Reports().empty());
}

TEST_F(TextListsTest, ReflowCarriesTheCursorAndCountsCharacters) {
  List l = Texts({"aaa bbb", "ccc ddd eee"});
  uint16_t line = 1;
  uint16_t cursorLine = 2;
  uint16_t cursorColumn = 4;  // on the first d
  int16_t linesAdded;
  int16_t charsAdded;
  uint32_t offset = 1;
  Reflow(l, 0, 10, line, cursorLine, cursorColumn, linesAdded, charsAdded, offset);
  EXPECT_EQ(cursorLine, 2);
  EXPECT_EQ(cursorColumn, 4);
  EXPECT_EQ(Bytes(l, 2).substr(cursorColumn, 3), "ddd");
  EXPECT_EQ(offset, 12u);    // 'aaa bbb ' and 'ccc '
  EXPECT_EQ(charsAdded, 3);  // one blank, one join (-2), two breaks (+2 each)

  List indented = Texts({"aaaa bbbb", "  cccc dddd"});
  line = 1;
  cursorLine = 2;
  cursorColumn = 9;  // on the third d
  Reflow(indented, 2, 10, line, cursorLine, cursorColumn, linesAdded, charsAdded, offset);
  EXPECT_EQ(Lines(indented), (Strings{"aaaa bbbb ", "  cccc ", "  dddd"}));
  EXPECT_EQ(charsAdded, 5);
  EXPECT_EQ(cursorLine, 3);
  EXPECT_EQ(cursorColumn, 4);  // the third d again
  EXPECT_EQ(offset, 10u + 7u + 4u);
  DisposeList(l);
  DisposeList(indented);
}

// A line of width + 1 characters without a break character keeps them all:
// nothing is cut, so nothing is written beyond its bytes (a line loaded in
// place is followed by its CR LF, which must stay).
TEST_F(TextListsTest, ReflowWritesNothingBeyondALineThatKeepsAllItsCharacters) {
  Handle block;
  List l = InPlaceLines("abcdefghijk\r\n  xy\r\n", block);
  ReflowRun run;
  run.Lay(l, 0, 10);
  EXPECT_EQ(Lines(l), (Strings{"abcdefghijk", "", "  xy"}));
  EXPECT_EQ(static_cast<const char*>(HandleAddress(block))[11], '\r');
  DisposeList(l);
}

TEST_F(TextListsTest, ReflowWithoutMemoryKeepsTheText) {
  List l = Texts({std::string(30, 'x')});
  LeaveHeap(0);
  ReflowRun run;
  run.Lay(l, 0, 10);
  RestoreHeap();
  EXPECT_EQ(Reports(), Strings{"Lack Memory"});
  EXPECT_EQ(Lines(l), Strings{std::string(30, 'x')});
  EXPECT_EQ(run.linesAdded, 0);
  DisposeList(l);
}

}  // namespace
