/*
 * These tests drive the set-text reader and the set operations from outside. AppendSet parses a
 * text into a zeroed set, Elements turns the bits back into a sorted list, and that list is
 * compared with one built by Range and Join. A ScopedReportCapture collects the error reports made
 * while it lives, so a case can check the stored elements and the messages together.
 */
#include "text/set_texts.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "errors/report_capture.h"

namespace {

using KeySet32 = std::array<uint16_t, 32>;

// The elements of a set, in ascending order.
template <size_t N>
std::vector<uint16_t> Elements(const std::array<uint16_t, N>& s) {
  std::vector<uint16_t> out;
  for (uint32_t e = 0; e < 16 * N; ++e) {
    // Element e is bit e % 16 of word e / 16, counted from the lowest bit: 17 is bit 1 of word 1.
    if ((s[e / 16] >> (e % 16)) & 1) out.push_back(static_cast<uint16_t>(e));
  }
  return out;
}

std::vector<uint16_t> Range(uint16_t lo, uint16_t hi) {
  std::vector<uint16_t> out;
  // The 32-bit counter lets the loop end even when hi is 65535. With lo above hi the list is
  // empty.
  for (uint32_t e = lo; e <= hi; ++e) out.push_back(static_cast<uint16_t>(e));
  return out;
}

// The parts are neither sorted nor merged, so give them ascending and disjoint to match what
// Elements returns.
std::vector<uint16_t> Join(std::initializer_list<std::vector<uint16_t>> parts) {
  std::vector<uint16_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ConstStr Text(const char* s) { return ConstStr(s, strlen(s) + 1); }

class SetTextsTest : public ::testing::Test {
 protected:
  void SetUp() override { StartSetTexts(); }
};

TEST_F(SetTextsTest, ReadsWellFormedTexts) {
  struct Case {
    const char* text;
    std::vector<uint16_t> elements;
  };
  // A trailing C makes the digits octal, so 33C is 3 * 8 + 3 = 27. The wrapped case is 65546 -
  // 65536 = 10.
  const Case cases[] = {
      {"{0..400}", Range(0, 400)},
      {"{'y', 'Y', 'n', 'N'}", {78, 89, 110, 121}},
      {"{8, ' '..'~', 128..175, 224..253}",
       Join({{8}, Range(32, 126), Range(128, 175), Range(224, 253)})},
      {"{33C}", {27}},
      {"{33c, 9C}", {9, 27}},  // 9 is taken at face value in octal
      {"{}", {}},
      {"  { 5 .. 7 , \"A\" }", {5, 6, 7, 65}},
      {"{5..3}", {}},
      {"{65546}", {10}},  // 16-bit wrap
      {"{0..3, 2..5}", Range(0, 5)},
  };
  for (const Case& c : cases) {
    // A fresh capture and a fresh set for each case keep one text's reports and elements out of
    // the next.
    ScopedReportCapture capture;
    KeySet32 s{};
    AppendSet(Text(c.text), s);
    EXPECT_EQ(Elements(s), c.elements) << c.text;
    EXPECT_TRUE(capture.messages().empty()) << c.text;
  }
}

TEST_F(SetTextsTest, ReportsMalformedTextsAndKeepsWhatWasRead) {
  struct Case {
    const char* text;
    char code;
    std::vector<uint16_t> elements;
  };
  // An element counts only once a comma or the closing brace follows it: "{1,2" keeps 1 and loses
  // 2, and "{1 2}" keeps neither.
  const Case cases[] = {
      {"0..4", '1', {}},
      {"{1.2}", '2', {}},
      {"{'a}", '5', {}},  // the text ends after the bad
                          // closing mark
      {"{'ab}", '3', {}},
      {"{'ab,}", '3', {97}},  // the comma still adds the pending element
      {"{'ab'}", '4', {}},    // the last code set wins
      {"{", '5', {}},
      {"{1,2", '5', {1}},
      {"{1, x}", '4', {1}},
      {"{1 2}", '4', {}},
  };
  for (const Case& c : cases) {
    ScopedReportCapture capture;
    KeySet32 s{};
    AppendSet(Text(c.text), s);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{std::string("Programmer error #") +
                                                           c.code + "in AppendSet."})
        << c.text;
    EXPECT_EQ(Elements(s), c.elements) << c.text;
  }
}

TEST_F(SetTextsTest, ReadsOnlyTheFirst80Characters) {
  // The brace and 74 blanks fill indexes 0 to 74, so "1, 2," takes 75 to 79. That last comma still
  // adds 2, but the closing brace is not reached, hence code 5.
  std::string text = "{" + std::string(74, ' ') + "1, 2, 3}";  // " 3}" lies past 80
  ScopedReportCapture capture;
  KeySet32 s{};
  AppendSet(Text(text.c_str()), s);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Programmer error #5in AppendSet."});
  EXPECT_EQ(Elements(s), (std::vector<uint16_t>{1, 2}));
}

TEST_F(SetTextsTest, AppendKeepsElementsAndUnionJoins) {
  KeySet32 s{};
  AppendSet("{1}", s);
  AppendSet("{300}", s);
  EXPECT_EQ(Elements(s), (std::vector<uint16_t>{1, 300}));

  KeySet32 a{};
  KeySet32 b{};
  KeySet32 c{};
  AppendSet("{0, 17}", a);
  AppendSet("{17, 511}", b);
  // 17 is in both inputs and comes out once; 511 is the last element 32 words can hold.
  UnionSet(a, b, c);
  EXPECT_EQ(Elements(c), (std::vector<uint16_t>{0, 17, 511}));
  ClearSet(c);
  EXPECT_TRUE(Elements(c).empty());
}

TEST_F(SetTextsTest, ElementsBeyondTheSetAreReported) {
  ScopedReportCapture capture;
  CharSet small{};
  AppendSet("{300}", small);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Set element out of range"});
  EXPECT_TRUE(Elements(small).empty());
  // Without this, the report from AppendSet would still be in the list compared after InSet.
  capture.clear();
  EXPECT_FALSE(InSet(256, small));
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Set element out of range"});

  capture.clear();
  // 255 is the highest element that fits, and 254 shares its word, so a wrong bit would show.
  Incl(255, small);
  EXPECT_TRUE(InSet(255, small));
  EXPECT_FALSE(InSet(254, small));
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(SetTextsTest, ModuleSets) {
  EXPECT_EQ(Elements(DigitSet), Range('0', '9'));
  EXPECT_EQ(Elements(PrintableSet), Range(' ', '~'));
}

}  // namespace
