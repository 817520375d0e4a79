/*
 * Answers date and time queries from pinned values held in one static record, or else from the
 * host's local clock. The first query or pin parses the environment settings into that record, and
 * a later pin overwrites them. The weekday is computed from whichever date is returned, never
 * stored.
 */
#include "platform/clock.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "platform/interrupts.h"
#include "platform/settings.h"

namespace platform {
namespace {

struct Pins {
  bool read = false;  // the environment settings have been looked at
  bool date = false;
  uint16_t year = 0;
  uint8_t month = 0, day = 0;
  bool time = false;
  uint8_t hour = 0, minute = 0, second = 0, hundredths = 0;
};

Pins pins;

void ReadSettings() {
  if (pins.read) return;
  // Set before parsing, so the environment is looked at once per process and later changes to it
  // go unnoticed.
  pins.read = true;
  if (const char* today = Setting("BOXSWEEP_TODAY")) {
    unsigned y, m, d;
    char extra;
    // The final %c catches trailing text: "2024-01-01x" converts four items and is refused, while
    // a plain date converts exactly three.
    if (std::sscanf(today, "%4u-%2u-%2u%c", &y, &m, &d, &extra) == 3 && m >= 1 && m <= 12 &&
        d >= 1 && d <= 31) {
      pins.date = true;
      pins.year = static_cast<uint16_t>(y);
      pins.month = static_cast<uint8_t>(m);
      pins.day = static_cast<uint8_t>(d);
    } else {
      BadSetting("BOXSWEEP_TODAY", today);
    }
  }
  if (const char* time = Setting("BOXSWEEP_TIME")) {
    // Seconds and hundredths start at 0 because sscanf leaves unmatched arguments untouched:
    // "08:30" converts two items.
    unsigned h, m, s = 0, c = 0;
    char extra;
    int n = std::sscanf(time, "%2u:%2u:%2u.%2u%c", &h, &m, &s, &c, &extra);
    if ((n == 2 || n == 3 || n == 4) && h < 24 && m < 60 && s < 60 && c < 100) {
      pins.time = true;
      pins.hour = static_cast<uint8_t>(h);
      pins.minute = static_cast<uint8_t>(m);
      pins.second = static_cast<uint8_t>(s);
      pins.hundredths = static_cast<uint8_t>(c);
    } else {
      BadSetting("BOXSWEEP_TIME", time);
    }
  }
}

// 0 = Sunday, for any date of the proleptic Gregorian calendar.
uint8_t Weekday(int year, int month, int day) {
  static const int kOffset[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (month < 1 || month > 12) return 0;  // a pinned date that is no date
  // January and February count towards the previous year, which puts the leap day last. 2024-02-29
  // uses 2023: 2023 + 505 - 20 + 5 + 3 + 29 = 2545, and 2545 % 7 = 4, a Thursday.
  if (month < 3) year -= 1;
  int w = (year + year / 4 - year / 100 + year / 400 + kOffset[month - 1] + day) % 7;
  return static_cast<uint8_t>(w < 0 ? w + 7 : w);
}

}  // namespace

void DosGetDate(uint16_t& year, uint8_t& month, uint8_t& day, uint8_t& weekday) {
  CheckBreak();
  ReadSettings();
  if (pins.date) {
    year = pins.year;
    month = pins.month;
    day = pins.day;
  } else {
    time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    year = static_cast<uint16_t>(local.tm_year + 1900);
    month = static_cast<uint8_t>(local.tm_mon + 1);
    day = static_cast<uint8_t>(local.tm_mday);
  }
  weekday = Weekday(year, month, day);
}

void DosGetTime(uint8_t& hour, uint8_t& minute, uint8_t& second, uint8_t& hundredths) {
  CheckBreak();
  ReadSettings();
  if (pins.time) {
    hour = pins.hour;
    minute = pins.minute;
    second = pins.second;
    hundredths = pins.hundredths;
    return;
  }
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  hour = static_cast<uint8_t>(local.tm_hour);
  minute = static_cast<uint8_t>(local.tm_min);
  second = static_cast<uint8_t>(local.tm_sec);
  // tv_usec stays below 1000000, so the quotient is 0 to 99.
  hundredths = static_cast<uint8_t>(now.tv_usec / 10000);
}

void SetPinnedDate(uint16_t year, uint8_t month, uint8_t day) {
  // Must come before the assignments: otherwise the first query would parse BOXSWEEP_TODAY and
  // overwrite this pin.
  ReadSettings();
  pins.date = year != 0;
  pins.year = year;
  pins.month = month;
  pins.day = day;
}

void SetPinnedTime(uint8_t hour, uint8_t minute, uint8_t second, uint8_t hundredths) {
  ReadSettings();
  pins.time = hour != 255;
  pins.hour = hour;
  pins.minute = minute;
  pins.second = second;
  pins.hundredths = hundredths;
}

}  // namespace platform
