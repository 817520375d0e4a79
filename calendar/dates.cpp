#include "calendar/dates.h"

#include <cstring>

#include "platform/clock.h"
#include "text/conversions.h"

uint16_t DaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
uint16_t DaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

namespace {

constexpr uint16_t kFebruary = 1;      // index in the month tables
constexpr uint16_t kFirstYear = 1900;  // day 1 of the count
constexpr uint16_t kLastYear = 2050;

constexpr const char* kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the digits at i as a decimal number; a group too long for 16 bits
// wraps, as meant. count receives the number of digits.
uint16_t ReadNumber(ConstStr text, size_t& i, uint16_t& count) {
  uint16_t value = 0;
  count = 0;
  while (i < text.size() && IsDigit(text[i])) {
    value = static_cast<uint16_t>(value * 10 + (text[i] - '0'));
    ++i;
    ++count;
  }
  return value;
}

}  // namespace

void GetDate(uint16_t& month, uint16_t& day, uint16_t& year, Str dayName, Str dateText) {
  uint8_t dosMonth = 0;
  uint8_t dosDay = 0;
  uint8_t weekday = 0;
  platform::DosGetDate(year, dosMonth, dosDay, weekday);
  month = dosMonth;
  day = dosDay;
  if (weekday <= 6) {
    const char* name = kDayNames[weekday];
    Assign(ConstStr(name, std::strlen(name) + 1), dayName);
  }
  DateToText(month, day, year, dateText);
}

void GetTime(uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& hundredths,
             Str timeText) {
  uint8_t h = 0;
  uint8_t m = 0;
  uint8_t s = 0;
  uint8_t hs = 0;
  platform::DosGetTime(h, m, s, hs);
  hour = h;
  minute = m;
  second = s;
  hundredths = hs;
  TimeToText(hour, minute, second, hundredths, timeText);
}

bool LeapYear(uint16_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool ValidDate(const Date& d) {
  // February follows the year of the date last tested.
  DaysInMonth[kFebruary] = LeapYear(d.year) ? 29 : 28;
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= DaysInMonth[d.month - 1] &&
         d.year <= kLastYear;
}

uint16_t CompareDates(const Date& a, const Date& b) {
  const uint16_t pairs[3][2] = {{a.year, b.year}, {a.month, b.month}, {a.day, b.day}};
  for (const auto& pair : pairs) {
    if (pair[0] != pair[1]) return pair[0] > pair[1] ? 2 : 0;
  }
  return 1;
}

uint16_t DayOfYear(const Date& d) {
  if (!ValidDate(d)) return 0;
  uint16_t n = DaysBeforeMonth[d.month - 1] + d.day;
  if (LeapYear(d.year) && d.month > 2) ++n;
  return n;
}

namespace {

constexpr uint16_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr uint16_t kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// DayNumber from constant tables, without the February entry that ValidDate
// rewrites: the same number for every date.
uint16_t CountDays(const Date& d) {
  if (d.year < kFirstYear || d.year > kLastYear || d.month < 1 || d.month > 12 || d.day < 1)
    return 0;
  const bool leap = LeapYear(d.year);
  const uint16_t m = d.month - 1;
  if (d.day > kMonthDays[m] + (leap && m == kFebruary ? 1 : 0)) return 0;
  const int32_t y = d.year - kFirstYear;
  int32_t n = 365 * y + y / 4 + kDaysBefore[m] + d.day;
  if (leap && d.month > 2) ++n;
  if (leap) --n;
  return static_cast<uint16_t>(n);
}

}  // namespace

// The count starts on 1 January 1900. Years before it pass ValidDate, but a
// day number for them would wrap round to a date far in the future and age a
// record of 1899 as one of next week: such a date counts as day 0, the day of
// every invalid date, so that it is aged like one. ValidDate is asked all the
// same, for the February entry it leaves.
uint16_t DayNumber(const Date& d) {
  if (!ValidDate(d)) return 0;
  return CountDays(d);
}

uint16_t DayDiff(const Date& a, const Date& b) {
  // Unsigned 16-bit subtraction: with an invalid date (day 0) the result wraps
  // when that date compares later, as meant.
  if (CompareDates(a, b) == 2) return static_cast<uint16_t>(DayNumber(a) - DayNumber(b));
  return static_cast<uint16_t>(DayNumber(b) - DayNumber(a));
}

AgeCheck::AgeCheck(const Date& today)
    : today_(today),
      todayNumber_(CountDays(today)),
      ageOfEarlierZero_(todayNumber_),
      ageOfLaterZero_(static_cast<uint16_t>(0 - todayNumber_)) {}

bool AgeCheck::OlderThan(const Date& d, uint16_t days) const {
  const uint16_t n = CountDays(d);
  if (n != 0 && todayNumber_ != 0) {
    // Two dates with day numbers compare as their numbers do, so the age is
    // the distance of the numbers, which never wraps.
    const uint16_t age = n < todayNumber_ ? todayNumber_ - n : n - todayNumber_;
    return age > days;
  }
  if (todayNumber_ == 0) return DayDiff(today_, d) > days;
  // A date of day 0: whether it compares earlier or later than today decides
  // which way the difference wraps. It never equals today, which has a number.
  return (CompareDates(today_, d) == 2 ? ageOfEarlierZero_ : ageOfLaterZero_) > days;
}

void TextToDate(ConstStr text, Date& d, bool& ok) {
  // The scan runs to the end of the array: a NUL is just another non-digit.
  size_t i = 0;
  while (i < text.size() && !IsDigit(text[i])) ++i;
  d = Date{0, 0, 0};
  uint16_t digits = 0;
  d.month = ReadNumber(text, i, digits);
  ++i;  // one separator, whatever it is
  d.day = ReadNumber(text, i, digits);
  ++i;
  d.year = ReadNumber(text, i, digits);
  if (digits <= 2) d.year = static_cast<uint16_t>(d.year + (d.year < 40 ? 2000 : 1900));
  ok = ValidDate(d);
  if (!ok) d = Date{0, 0, 0};
}

void StartDates() {
  static bool started = false;
  if (started) return;
  started = true;
  StartStrings();
  StartConversions();
  static constexpr uint16_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  uint16_t before = 0;
  for (int m = 0; m < 12; ++m) {
    DaysInMonth[m] = kDays[m];
    DaysBeforeMonth[m] = before;
    before += kDays[m];
  }
}
