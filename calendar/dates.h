// Calendar dates: today, validity, ordering and day counts.
//
// A Date is year, month, day as three unsigned 16-bit words, the layout the
// mail data base stores; all zero is the empty date. Valid dates run up to
// 31 December 2050. DayNumber counts from 1 January 1900 as day 1 and fits in
// 16 bits over that range (a date before it counts as day 0, as an invalid
// one does); DayDiff is the absolute number of days between two
// dates (modulo 65536 when one of them is invalid, which then counts as day 0).
#pragma once

#include <cstdint>

#include "text/strings.h"

struct Date {
  uint16_t year;
  uint16_t month;
  uint16_t day;
};
static_assert(sizeof(Date) == 6);

// January first. ValidDate rewrites the February entry for the year it tests.
extern uint16_t DaysInMonth[12];
extern uint16_t DaysBeforeMonth[12];

// Today from DOS: the day name by weekday ("Sunday".."Saturday") and the date
// text " 3-05-90". dayName and dateText hold at least 9 characters.
void GetDate(uint16_t& month, uint16_t& day, uint16_t& year, Str dayName, Str dateText);
// The time of day from DOS and its text " 3:05:09:42p".
void GetTime(uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& hundredths,
             Str timeText);
bool LeapYear(uint16_t year);
// Month 1..12, day 1..the month's length, year at most 2050 (no lower bound).
bool ValidDate(const Date& d);
// 0 when a is earlier, 1 when equal, 2 when a is later; invalid dates compare
// the same way.
uint16_t CompareDates(const Date& a, const Date& b);
// 1..366; 0 for an invalid date.
uint16_t DayOfYear(const Date& d);
// Day 1 is 1 January 1900; 0 for an invalid date and for one before 1900,
// which lies outside the count.
uint16_t DayNumber(const Date& d);
// The day numbers' difference, the later minus the earlier, in 16 bits.
uint16_t DayDiff(const Date& a, const Date& b);

// Ages of many dates against one day, as a walk over a data base needs them:
// the day's number is taken once, and each date's age is a comparison of day
// numbers instead of DayDiff's comparison of the two dates and its two day
// counts. OlderThan(d, days) is DayDiff(today, d) > days for every d,
// malformed ones included (an invalid date or one before 1900 is day 0, whose
// 16-bit difference wraps as DayDiff's does). It leaves DaysInMonth alone.
class AgeCheck {
 public:
  explicit AgeCheck(const Date& today);
  bool OlderThan(const Date& d, uint16_t days) const;

 private:
  Date today_;
  uint16_t todayNumber_;
  // DayDiff against a date of day 0 that compares earlier, and later.
  uint16_t ageOfEarlierZero_;
  uint16_t ageOfLaterZero_;
};
// Reads month, day and year (separated by any one character each) after any
// leading non-digits; two-digit years below 40 are 20xx, others 19xx. ok FALSE
// and d all zero when the result is not a valid date.
void TextToDate(ConstStr text, Date& d, bool& ok);

void StartDates();
