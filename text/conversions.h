// Numbers as decimal text, and the date and time texts.
#pragma once

#include <cstdint>

#include "text/strings.h"

// Decimal text of n, right-aligned with blanks to at least width characters
// (width is a minimum, never a cut). Like every write into a string, the text
// is cut at the capacity of s, its first characters kept.
void CardToText(uint16_t n, uint16_t width, Str s);
// As CardToText, with a leading "-" for a negative n (-2147483648 included).
void LongToText(int32_t n, uint16_t width, Str s);
// n := the digits found at or after index start, in 16 bits (larger values
// wrap); FALSE (n = 0) when no digit follows start within the text.
bool TextToCard(ConstStr s, uint16_t start, uint16_t& n);
// Month (leading blank), day (leading zero) and the year's last two digits
// when it has four: " 7-04-90" for 4 July 1990.
void DateToText(uint16_t month, uint16_t day, uint16_t year, Str s);
// Twelve-hour time with hundredths and "a" or "p": " 3:05:09:42p" for
// 15:05:09.42; hour 0 stays 0, hour 12 is "p".
void TimeToText(uint16_t hour, uint16_t minute, uint16_t second, uint16_t hundredths, Str s);

void StartConversions();
