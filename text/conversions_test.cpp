/*
 * Checks the number, date and time texts against tables of inputs and exact results. Each test
 * runs its cases through one conversion and compares the whole text, padding included. The edge
 * cases are arrays too short for the result, 16-bit wrap, the most negative 32-bit number and
 * digits lying behind a terminator.
 */
#include "text/conversions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes its size from Length, not from a terminator, because a text that fills its array exactly
// has none.
std::string Text(ConstStr s) { return std::string(s.data(), Length(s)); }

class ConversionsTest : public ::testing::Test {
 protected:
  // Runs before each test, but StartConversions returns at once after its first call in the
  // process.
  void SetUp() override { StartConversions(); }
};

TEST_F(ConversionsTest, CardToText) {
  struct Case {
    uint16_t n;
    uint16_t width;
    size_t capacity;
    std::string expected;
  };
  const Case cases[] = {
      {0, 1, 20, "0"},
      {7, 3, 20, "  7"},
      {65535, 2, 20, "65535"},  // width is a minimum
      {42, 0, 20, "42"},
      {123, 5, 5, "  123"},  // fills the array exactly, no terminator
      {7, 5, 3, "   "},      // blanks first, cut at the capacity
      {12345, 0, 3, "123"},  // the most significant digits stay
      {9, 100, 120, std::string(99, ' ') + "9"},
  };
  for (const Case& c : cases) {
    // The '#' filling exposes a missing terminator: stray marks would then follow the expected
    // text.
    std::vector<char> s(c.capacity, '#');
    CardToText(c.n, c.width, s);
    EXPECT_EQ(Text(s), c.expected) << c.n << " width " << c.width;
  }
}

TEST_F(ConversionsTest, LongToText) {
  struct Case {
    int32_t n;
    uint16_t width;
    std::string expected;
  };
  const Case cases[] = {
      {-5, 4, "  -5"},
      {0, 0, "0"},
      {0, 3, "  0"},
      {1000000000, 0, "1000000000"},
      {2147483647, 0, "2147483647"},
      {INT32_MIN, 0, "-2147483648"},
      {-1, 0, "-1"},
      {10, 1, "10"},
      {-100200, 8, " -100200"},
  };
  for (const Case& c : cases) {
    char s[20];
    LongToText(c.n, c.width, s);
    EXPECT_EQ(Text(s), c.expected) << c.n;
  }
  // The sign takes one of the three places, so only two digits remain.
  char narrow[3];
  LongToText(-12345, 0, narrow);
  EXPECT_EQ(Text(narrow), "-12");
}

TEST_F(ConversionsTest, TextToCard) {
  struct Case {
    const char* s;
    uint16_t start;
    bool found;
    uint16_t n;
  };
  // 70000 wraps to 70000 - 65536 = 4464. A start at or past the length finds nothing.
  const Case cases[] = {
      {"x12y", 0, true, 12},     {"abc", 0, false, 0},  {"1;05", 3, true, 5},
      {"1;05", 0, true, 1},      {"12", 2, false, 0},   {"12", 9, false, 0},
      {"65535", 0, true, 65535}, {"65536", 0, true, 0},  // 16-bit wrap, as meant
      {"70000", 0, true, 4464},
  };
  for (const Case& c : cases) {
    // Starts at 999 so that a failed search must be seen to set n to 0.
    uint16_t n = 999;
    EXPECT_EQ(TextToCard(ConstStr(c.s, strlen(c.s) + 1), c.start, n), c.found) << c.s;
    EXPECT_EQ(n, c.n) << c.s;
  }
  const char stale[6] = {'a', '\0', '7', '7', '7', '\0'};  // digits past the text do not count
  uint16_t n = 1;
  EXPECT_FALSE(TextToCard(stale, 0, n));
}

TEST_F(ConversionsTest, DateAndTimeTexts) {
  struct DateCase {
    uint16_t month, day, year;
    std::string expected;
  };
  // Only a four-digit year loses its first two digits: 1990 gives "90", while 12345 stays whole
  // and 5 is padded to " 5".
  const DateCase dates[] = {
      {12, 25, 1988, "12-25-88"}, {7, 4, 1990, " 7-04-90"}, {3, 5, 1990, " 3-05-90"},
      {1, 1, 99, " 1-01-99"},     {1, 1, 5, " 1-01- 5"},    {1, 1, 12345, " 1-01-12345"},
      {1, 31, 2000, " 1-31-00"},
  };
  for (const DateCase& c : dates) {
    char s[20];
    DateToText(c.month, c.day, c.year, s);
    EXPECT_EQ(Text(s), c.expected);
  }

  struct TimeCase {
    uint16_t hour, minute, second, hundredths;
    std::string expected;
  };
  const TimeCase times[] = {
      {15, 5, 9, 42, " 3:05:09:42p"}, {0, 0, 0, 0, " 0:00:00:00a"},
      {12, 30, 0, 5, "12:30:00:05p"}, {11, 59, 59, 99, "11:59:59:99a"},
      {23, 1, 2, 3, "11:01:02:03p"},
  };
  for (const TimeCase& c : times) {
    char s[20];
    TimeToText(c.hour, c.minute, c.second, c.hundredths, s);
    EXPECT_EQ(Text(s), c.expected);
  }
  // The full text has 12 characters; the eight kept leave no room for a terminator, hence the
  // explicit length below.
  char short_text[8];
  TimeToText(15, 5, 9, 42, short_text);
  EXPECT_EQ(std::string(short_text, 8), " 3:05:09");
}

}  // namespace
