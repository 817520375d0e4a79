// Calendar dates: today, validity, ordering and day counts.
//
// A Date is year, month, day as three unsigned 16-bit words, the layout the
// mail data base stores; all zero is the empty date. Valid dates run up to
// 31 December 2050. DayNumber counts from 1 January 1900 as day 1 and fits in
// 16 bits over that range; DayDiff is the absolute number of days between two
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

extern uint16_t DaysInMonth[12];
extern uint16_t DaysBeforeMonth[12];

// dayName and dateText hold at least 9 characters.
void GetDate(uint16_t& month, uint16_t& day, uint16_t& year, Str dayName, Str dateText);
void GetTime(uint16_t& hour, uint16_t& minute, uint16_t& second, uint16_t& hundredths,
             Str timeText);
bool LeapYear(uint16_t year);
bool ValidDate(const Date& d);
// 0 when a is earlier, 1 when equal, 2 when a is later.
uint16_t CompareDates(const Date& a, const Date& b);
uint16_t DayOfYear(const Date& d);
uint16_t DayNumber(const Date& d);
uint16_t DayDiff(const Date& a, const Date& b);
void TextToDate(ConstStr text, Date& d, bool& ok);

void StartDates();
