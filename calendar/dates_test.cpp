#include "calendar/dates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/clock.h"

namespace {

// Goes by Length and not by a NUL, because a full buffer such as the nine letters of "Wednesday"
// has no room for one.
std::string Text(ConstStr s) { return std::string(s.data(), Length(s)); }
// The extra byte takes in the terminating NUL, so the view has the extent a char array holding the
// same literal would have.
ConstStr Literal(const char* s) { return ConstStr(s, strlen(s) + 1); }
std::string Show(const Date& d) {
  return std::to_string(d.year) + "-" + std::to_string(d.month) + "-" + std::to_string(d.day);
}

class DatesTest : public ::testing::Test {
 protected:
  void SetUp() override { StartDates(); }
  // Runs after a failed test too, so a date or time pinned by one test does not carry into the
  // next.
  void TearDown() override {
    platform::SetPinnedDate(0, 0, 0);
    platform::SetPinnedTime(255, 0, 0, 0);
  }
};

TEST_F(DatesTest, ValidDateAndFebruary) {
  struct Case {
    Date d;
    bool valid;
    uint16_t february;  // DaysInMonth[1] afterwards
  };
  const Case cases[] = {
      {{2000, 2, 29}, true, 29},  {{1900, 2, 29}, false, 28}, {{1992, 2, 29}, true, 29},
      {{1993, 2, 29}, false, 28}, {{2050, 12, 31}, true, 28}, {{2051, 1, 1}, false, 28},
      {{0, 0, 0}, false, 29},     {{0, 1, 1}, true, 29},      {{1990, 13, 1}, false, 28},
      {{1990, 4, 31}, false, 28}, {{1990, 4, 30}, true, 28},  {{1990, 1, 0}, false, 28},
  };
  // ValidDate must run before the table is read. February follows the year even when the date is
  // refused: {0, 0, 0} is invalid yet leaves 29, and {1990, 13, 1} then brings it back to 28.
  for (const Case& c : cases) {
    EXPECT_EQ(ValidDate(c.d), c.valid) << Show(c.d);
    EXPECT_EQ(DaysInMonth[1], c.february) << Show(c.d);
  }
  // 365 days less December's 31, the count for a common year.
  EXPECT_EQ(DaysBeforeMonth[11], 334);
}

TEST_F(DatesTest, LeapYearAndCompareDates) {
  EXPECT_TRUE(LeapYear(2000));
  EXPECT_TRUE(LeapYear(1992));
  EXPECT_FALSE(LeapYear(1900));
  EXPECT_FALSE(LeapYear(1993));
  // Year 0 divides by 400, so it counts as leap; {0, 1, 1} above relies on the same rule.
  EXPECT_TRUE(LeapYear(0));

  struct Case {
    Date a, b;
    // 0 when a is earlier, 1 when the dates are equal, 2 when a is later.
    uint16_t expected;
  };
  const Case cases[] = {
      {{1990, 1, 1}, {1990, 1, 1}, 1},   {{1990, 1, 1}, {1991, 1, 1}, 0},
      {{1991, 1, 1}, {1990, 12, 31}, 2}, {{1990, 2, 1}, {1990, 1, 31}, 2},
      {{1990, 1, 2}, {1990, 1, 3}, 0},   {{0, 0, 0}, {1990, 1, 1}, 0},
      {{0, 13, 40}, {0, 13, 40}, 1},  // invalid dates compare the same way
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareDates(c.a, c.b), c.expected) << Show(c.a) << " vs " << Show(c.b);
  }
}

TEST_F(DatesTest, DayOfYearAndDayNumber) {
  // 31 + 29 + 1 = 61; the common year 1993 gives 60.
  EXPECT_EQ(DayOfYear({1992, 3, 1}), 61);
  EXPECT_EQ(DayOfYear({1993, 3, 1}), 60);
  EXPECT_EQ(DayOfYear({1992, 12, 31}), 366);
  // 0 marks an invalid date and cannot be mistaken for a real one, as January 1 is day 1.
  EXPECT_EQ(DayOfYear({1992, 2, 30}), 0);

  struct Case {
    Date d;
    uint16_t n;
  };
  // Day 1 is January 1, 1900. For 1990: 90 * 365 = 32850, plus 22 leap days (1904 to 1988), plus 1
  // gives 32873.
  const Case cases[] = {
      {{1900, 1, 1}, 1},
      {{1900, 12, 31}, 365},
      {{1901, 1, 1}, 366},
      {{1990, 1, 1}, 32873},
      {{1992, 2, 29}, 33662},
      {{1992, 12, 31}, 33968},
      {{1993, 1, 1}, 33969},
      {{2000, 2, 29}, 36584},
      {{2050, 12, 31}, 55152},
      {{0, 0, 0}, 0},
      {{1990, 2, 29}, 0},
      // Valid dates before 1900 lie outside the count: day 0, as invalid ones.
      {{1899, 12, 31}, 0},
      {{1899, 6, 1}, 0},
      {{1899, 1, 1}, 0},
      {{1, 1, 1}, 0},
      {{0, 3, 1}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DayNumber(c.d), c.n) << Show(c.d);
}

TEST_F(DatesTest, DayDiff) {
  struct Case {
    Date a, b;
    uint16_t days;
  };
  // The result is the later date's day number less the earlier one's, in 16 bits, whichever comes
  // first. 2100 compares as later but has number 0, so 0 - 32873 wraps to 32663.
  const Case cases[] = {
      {{1993, 1, 1}, {1992, 12, 31}, 1},
      {{1992, 12, 31}, {1993, 1, 1}, 1},
      {{1992, 3, 1}, {1992, 2, 28}, 2},
      {{1990, 1, 1}, {1990, 1, 1}, 0},
      {{2050, 12, 31}, {1900, 1, 1}, 55151},
      {{1990, 1, 1}, {0, 0, 0}, 32873},  // the empty date is day 0 and earlier
      {{0, 0, 0}, {1990, 1, 1}, 32873},
      {{2100, 1, 1}, {1990, 1, 1}, 65536 - 32873},  // invalid but later: wraps
      {{1990, 1, 1}, {2100, 1, 1}, 65536 - 32873},
      // A date before 1900 is aged as the empty date is: by today's number.
      {{2024, 6, 20}, {1899, 6, 1}, 45462},
      {{2024, 6, 20}, {1850, 1, 1}, 45462},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DayDiff(c.a, c.b), c.days) << Show(c.a) << " - " << Show(c.b);
  }
}

// The purge ages every record against one day: AgeCheck must decide exactly as
// DayDiff(today, d) > days did, at every boundary. Each today below is set
// against every combination of year (the year before, its own, the year
// after), month 0..13 and day 0..32 (so month ends, leap days, year ends and
// the malformed fields a stored record may carry), and against dates outside
// the calendar's range; the limits are the purge's two and their neighbours.
// The age of d on today as the purge computed it before the day was taken
// once: the two dates compared field by field, each counted from its day of
// the year, the later's number minus the earlier's in 16 bits.
uint16_t AgeByDayOfYear(const Date& today, const Date& d) {
  auto number = [](const Date& x) -> uint16_t {
    const uint16_t dayOfYear = DayOfYear(x);
    if (dayOfYear == 0 || x.year < 1900) return 0;
    const int32_t y = x.year - 1900;
    return static_cast<uint16_t>(365 * y + y / 4 + dayOfYear - (LeapYear(x.year) ? 1 : 0));
  };
  if (CompareDates(today, d) == 2) return static_cast<uint16_t>(number(today) - number(d));
  return static_cast<uint16_t>(number(d) - number(today));
}

TEST_F(DatesTest, AgeCheckDecidesAsDayDiff) {
  const Date todays[] = {
      {1900, 1, 1},
      {1900, 1, 3},
      {1900, 1, 4},
      {1900, 1, 15},
      {1900, 1, 16},
      {1900, 3, 1},
      {1999, 12, 31},
      {2000, 1, 1},
      {2000, 2, 29},
      {2000, 3, 1},
      {2023, 3, 1},
      {2024, 1, 1},
      {2024, 2, 29},
      {2024, 3, 3},
      {2024, 6, 20},
      {2024, 12, 31},
      {2050, 1, 10},
      {2050, 12, 31},
      // A today the run never has (it refuses a day outside the count), whose
      // decisions are DayDiff's all the same.
      {2024, 2, 30},
      {1899, 12, 31},
      {2051, 1, 1},
  };
  const Date outside[] = {{0, 0, 0},        {0, 1, 1},       {1845, 1, 13},
                          {1899, 12, 31},   {1900, 1, 1},    {2050, 12, 31},
                          {2051, 1, 1},     {2100, 6, 20},   {65535, 65535, 65535},
                          {2024, 65535, 1}, {2024, 6, 65535}};
  // The long limits catch a wrong difference for a date of day 0 too.
  const uint16_t limits[] = {0, 2, 3, 4, 14, 15, 16, 10000, 30000, 50000, 65535};

  for (const Date& today : todays) {
    const AgeCheck check(today);
    auto expect = [&](const Date& d) {
      for (uint16_t days : limits) {
        ASSERT_EQ(check.OlderThan(d, days), AgeByDayOfYear(today, d) > days)
            << "today " << Show(today) << ", date " << Show(d) << ", limit " << days;
      }
    };
    for (int year = today.year - 1; year <= today.year + 1; ++year) {
      for (uint16_t month = 0; month <= 13; ++month) {
        for (uint16_t day = 0; day <= 32; ++day) {
          expect(Date{static_cast<uint16_t>(year), month, day});
        }
      }
    }
    for (const Date& d : outside) expect(d);
  }
  // It leaves the February entry that ValidDate keeps for its last year.
  ValidDate(Date{2024, 1, 1});
  AgeCheck(Date{2023, 6, 1}).OlderThan(Date{2023, 5, 1}, 3);
  EXPECT_EQ(DaysInMonth[1], 29);
}

TEST_F(DatesTest, TextToDate) {
  struct Case {
    const char* text;
    Date d;
    bool ok;
  };
  // Two-digit years split at 40: 39 becomes 2039 and 40 becomes 1940. A missing year gives 2000,
  // while "0040" stays year 40, so the number of digits matters and not just the value. 65537
  // wraps to month 1.
  const Case cases[] = {
      {"12/25/88", {1988, 12, 25}, true},
      {"12-25-1988", {1988, 12, 25}, true},
      {"1/2/39", {2039, 1, 2}, true},
      {"1/2/40", {1940, 1, 2}, true},
      {"12/25", {2000, 12, 25}, true},
      {"2/30/90", {0, 0, 0}, false},
      {"  7.4.2001", {2001, 7, 4}, true},
      {"12x25x88", {1988, 12, 25}, true},
      {"date: 3/5/90", {1990, 3, 5}, true},
      {"1/2/0040", {40, 1, 2}, true},
      {"", {0, 0, 0}, false},
      {"no digits", {0, 0, 0}, false},
      {"12//88", {0, 0, 0}, false},
      {"65537/5/90", {1990, 1, 5}, true},  // a group beyond 16 bits wraps, as meant
  };
  for (const Case& c : cases) {
    // Both outputs start with wrong values, so a call that left either one untouched would fail
    // the row.
    Date d{9, 9, 9};
    bool ok = !c.ok;
    TextToDate(Literal(c.text), d, ok);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(Show(d), Show(c.d)) << c.text;
  }
  // The separators are skipped whatever they are, a NUL too: the year is read
  // from the bytes after the text's end.
  const char stale[8] = {'1', '2', '/', '2', '5', '\0', '7', '7'};
  Date d{};
  bool ok = false;
  TextToDate(stale, d, ok);
  EXPECT_TRUE(ok);
  // The NUL at index 5 passes as the second separator, and the array's end stops the year after
  // 77.
  EXPECT_EQ(Show(d), "1977-12-25");
}

TEST_F(DatesTest, GetDateAndGetTime) {
  struct Case {
    uint16_t year;
    uint8_t month, day;
    std::string dayName, dateText;
  };
  const Case cases[] = {
      {1990, 3, 5, "Monday", " 3-05-90"},
      {1990, 12, 25, "Tuesday", "12-25-90"},
      {1990, 3, 7, "Wednesday", " 3-07-90"},  // fills the 9 characters
      {2000, 1, 2, "Sunday", " 1-02-00"},
  };
  for (const Case& c : cases) {
    // The clock has to be pinned before GetDate reads it.
    platform::SetPinnedDate(c.year, c.month, c.day);
    uint16_t month = 0, day = 0, year = 0;
    char dayName[9];
    char dateText[9];
    GetDate(month, day, year, dayName, dateText);
    EXPECT_EQ(month, c.month);
    EXPECT_EQ(day, c.day);
    EXPECT_EQ(year, c.year);
    EXPECT_EQ(Text(dayName), c.dayName);
    EXPECT_EQ(Text(dateText), c.dateText);
  }

  platform::SetPinnedTime(15, 5, 9, 42);
  uint16_t hour = 0, minute = 0, second = 0, hundredths = 0;
  char timeText[20];
  GetTime(hour, minute, second, hundredths, timeText);
  EXPECT_EQ(hour, 15);
  EXPECT_EQ(minute, 5);
  EXPECT_EQ(second, 9);
  EXPECT_EQ(hundredths, 42);
  // The text uses a 12-hour clock, 15 becoming 3 with a trailing p, while the hour output stays
  // 15. The hour is padded with a space, the minute and second with zeros.
  EXPECT_EQ(Text(timeText), " 3:05:09:42p");
}

}  // namespace
