#include "text/conversions.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t PowersOfTen[10] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                      10000,      1000,      100,      10,      1};

constexpr char kMinus[] = "-";
constexpr char kDateSeparator[] = "-";
constexpr char kTimeSeparator[] = ":";
constexpr char kAfternoon[] = "p";
constexpr char kMorning[] = "a";

// Puts blanks in front of the text until it is width characters long. Like an
// insertion, it shifts the whole array; what passes its end is lost.
void PadLeft(Str s, uint16_t width) {
  const uint16_t len = Length(s);
  if (len >= width) return;
  const size_t missing = width - len;
  if (missing >= s.size()) {
    std::memset(s.data(), ' ', s.size());
    return;
  }
  std::memmove(s.data() + missing, s.data(), s.size() - missing);
  std::memset(s.data(), ' ', missing);
}

// A two-place field with its leading blank turned into a zero: "05".
void TwoDigits(uint16_t value, Str s) {
  CardToText(value, 2, s);
  if (s[0] == ' ') s[0] = '0';
}

}  // namespace

// The digits are made in a work buffer and assigned, so that an array too short
// for them keeps the most significant ones, as every write into a string is cut.
void CardToText(uint16_t n, uint16_t width, Str s) {
  char digits[6];
  int first = 5;
  digits[5] = '\0';
  do {
    digits[--first] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  Assign(ConstStr(digits + first, 6 - first), s);
  PadLeft(s, width);
}

void LongToText(int32_t n, uint16_t width, Str s) {
  const bool negative = n < 0;
  // The magnitude in 32 unsigned bits also holds that of -2147483648.
  uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
  char text[12];
  uint16_t len = 0;
  if (negative) text[len++] = kMinus[0];
  for (uint32_t power : PowersOfTen) {
    char digit = '0';
    while (magnitude >= power) {
      magnitude -= power;
      ++digit;
    }
    if (digit != '0' || len > (negative ? 1 : 0)) text[len++] = digit;
  }
  if (len == (negative ? 1 : 0)) text[len++] = '0';
  text[len] = '\0';
  Assign(text, s);
  PadLeft(s, width);
}

bool TextToCard(ConstStr s, uint16_t start, uint16_t& n) {
  n = 0;
  const uint16_t len = Length(s);
  uint16_t i = start;
  while (i < len && (s[i] < '0' || s[i] > '9')) ++i;
  if (i >= len) return false;
  while (i < len && s[i] >= '0' && s[i] <= '9') {
    n = static_cast<uint16_t>(n * 10 + (s[i] - '0'));  // wraps above 65535, as meant
    ++i;
  }
  return true;
}

void DateToText(uint16_t month, uint16_t day, uint16_t year, Str s) {
  char field[20];
  CardToText(month, 2, field);
  Assign(field, s);
  Append(s, kDateSeparator);
  TwoDigits(day, field);
  Append(s, field);
  Append(s, kDateSeparator);
  CardToText(year, 2, field);
  if (Length(field) == 4) StrDelete(field, 0, 2);
  Append(s, field);
}

void TimeToText(uint16_t hour, uint16_t minute, uint16_t second, uint16_t hundredths, Str s) {
  char mm[20];
  char ss[20];
  char hh[20];
  TwoDigits(minute, mm);
  TwoDigits(second, ss);
  TwoDigits(hundredths, hh);
  const bool afternoon = hour >= 12;
  if (hour > 12) hour -= 12;
  char field[20];
  CardToText(hour, 2, field);
  Assign(field, s);
  for (ConstStr part : {ConstStr(mm), ConstStr(ss), ConstStr(hh)}) {
    Append(s, kTimeSeparator);
    Append(s, part);
  }
  Append(s, afternoon ? ConstStr(kAfternoon) : ConstStr(kMorning));
}

void StartConversions() {
  static bool started = false;
  if (started) return;
  started = true;
  StartStrings();
}
