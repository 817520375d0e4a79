/*
 * Checks the clock with pinned, host and environment values. Pins last for the whole process, so
 * the tests that set them also remove them. The environment is parsed once per process, so each
 * environment case runs in its own death-test child.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

namespace platform {
namespace {

TEST(ClockTest, PinnedDateHasItsWeekday) {
  struct Case {
    uint16_t year;
    uint8_t month, day, weekday;  // 0 = Sunday
  };
  // The dates probe the leap rules: 2000 has a February 29, while 2100 has none, so its March 1
  // directly follows February 28.
  const Case cases[] = {
      {1980, 1, 1, 2}, {2000, 2, 29, 2},  {2023, 12, 31, 0}, {2024, 1, 1, 1},
      {2024, 3, 1, 5}, {2099, 12, 31, 4}, {2100, 3, 1, 1},
  };
  for (const Case& c : cases) {
    SetPinnedDate(c.year, c.month, c.day);
    uint16_t y;
    uint8_t m, d, w;
    DosGetDate(y, m, d, w);
    EXPECT_EQ(y, c.year);
    EXPECT_EQ(m, c.month);
    EXPECT_EQ(d, c.day);
    EXPECT_EQ(w, c.weekday) << c.year << "-" << int(c.month) << "-" << int(c.day);
  }
  SetPinnedDate(0, 0, 0);
}

TEST(ClockTest, UnpinnedIsTheLocalDate) {
  SetPinnedDate(0, 0, 0);
  // Sampling the host clock on both sides of the call keeps the test valid when midnight passes in
  // between.
  time_t before = time(nullptr);
  uint16_t y;
  uint8_t m, d, w;
  DosGetDate(y, m, d, w);
  time_t after = time(nullptr);
  auto matches = [&](time_t t) {
    struct tm local;
    localtime_r(&t, &local);
    return y == local.tm_year + 1900 && m == local.tm_mon + 1 && d == local.tm_mday &&
           w == local.tm_wday;
  };
  EXPECT_TRUE(matches(before) || matches(after));
}

TEST(ClockTest, PinnedTime) {
  SetPinnedTime(23, 59, 58, 99);
  uint8_t h, m, s, c;
  DosGetTime(h, m, s, c);
  EXPECT_EQ(h, 23);
  EXPECT_EQ(m, 59);
  EXPECT_EQ(s, 58);
  EXPECT_EQ(c, 99);
  // Once unpinned, the time moves on, so only the ranges can be checked.
  SetPinnedTime(255, 0, 0, 0);
  DosGetTime(h, m, s, c);
  EXPECT_LT(h, 24);
  EXPECT_LT(m, 60);
  EXPECT_LT(s, 60);
  EXPECT_LT(c, 100);
}

TEST(ClockSettingTest, TodayAndTimeFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process reads them
  auto body1 = [&] {
    setenv("BOXSWEEP_TODAY", "2024-02-29", 1);
    setenv("BOXSWEEP_TIME", "13:45:07.25", 1);
    uint16_t y;
    uint8_t mo, d, w, h, mi, s, c;
    DosGetDate(y, mo, d, w);
    DosGetTime(h, mi, s, c);
    // The exit code carries the verdict to the parent, which sees only how the child ended.
    _exit(y == 2024 && mo == 2 && d == 29 && w == 4 && h == 13 && mi == 45 && s == 7 && c == 25
              ? 0
              : 1);
  };
  EXPECT_EXIT(body1(), ::testing::ExitedWithCode(0), "");
  auto body2 = [&] {
    setenv("BOXSWEEP_TIME", "08:30", 1);
    uint8_t h, mi, s, c;
    DosGetTime(h, mi, s, c);
    _exit(h == 8 && mi == 30 && s == 0 && c == 0 ? 0 : 1);
  };
  EXPECT_EXIT(body2(), ::testing::ExitedWithCode(0), "");
  // One value per way to fail: a month out of range, a trailing character that makes a fourth
  // conversion, and text with no number. If DosGetDate returned, the child would not exit with
  // code 2 and the expectation would fail.
  for (const char* bad : {"2024-13-01", "24-1-1x", "yesterday"}) {
    auto body3 = [&] {
      setenv("BOXSWEEP_TODAY", bad, 1);
      uint16_t y;
      uint8_t mo, d, w;
      DosGetDate(y, mo, d, w);
    };
    EXPECT_EXIT(body3(), ::testing::ExitedWithCode(2), "BOXSWEEP_TODAY: cannot read") << bad;
  }
}

}  // namespace
}  // namespace platform
