// Numbers as decimal text, and the date and time texts.
#pragma once

#include <cstdint>

#include "text/strings.h"

// Decimal text of n, right-aligned with blanks to at least width characters.
void CardToText(uint16_t n, uint16_t width, Str s);
void LongToText(int32_t n, uint16_t width, Str s);
// The digits found at or after start (16-bit, wrapping); FALSE when none.
bool TextToCard(ConstStr s, uint16_t start, uint16_t& n);
// " 7-04-90" for 4 July 1990.
void DateToText(uint16_t month, uint16_t day, uint16_t year, Str s);
// " 3:05:09:42p" for 15:05:09.42.
void TimeToText(uint16_t hour, uint16_t minute, uint16_t second, uint16_t hundredths, Str s);

void StartConversions();
