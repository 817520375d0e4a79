/*
 * Implements the string operations directly on the caller's arrays, without a stored length: most
 * of them measure the text with Length, move bytes within the capacity and place a NUL only where
 * one fits. Search does the matching for Pos, FindBlock and Contains, while StrInsert and
 * StrDelete do the shifting for the operations that edit text. The only state shared between calls
 * is CaseSensitive, which Contains reads each time. Positions and counts are 16-bit, so range
 * checks come before the subtractions they protect.
 */
#include "text/strings.h"

#include <algorithm>
#include <cstring>
#include <vector>

bool CaseSensitive = false;

namespace {

constexpr char kBlank = ' ';
constexpr char kTab = '\t';

// Capacities must stay within 65535, since a span of 65536 would come out as 0.
uint16_t Capacity(ConstStr s) { return static_cast<uint16_t>(s.size()); }

bool Overlaps(ConstStr a, ConstStr b) {
  if (a.empty() || b.empty()) return false;
  // Both ranges are half open, so arrays that merely touch do not overlap.
  return a.data() < b.data() + b.size() && b.data() < a.data() + a.size();
}

// A string passed by value is the caller's copy. When the callee writes into
// an array that shares bytes with it, the text is copied aside first.
class ValueCopy {
 public:
  ValueCopy(ConstStr src, ConstStr dst) : view_(src) {
    if (Overlaps(src, dst)) {
      copy_.assign(src.begin(), src.end());
      view_ = ConstStr(copy_.data(), copy_.size());
    }
  }
  // The view may point into copy_, so use it only while this object lives.
  ConstStr get() const { return view_; }

 private:
  std::vector<char> copy_;
  ConstStr view_;
};

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Index of the first occurrence of the m pattern bytes in the n block bytes,
// comparing case-folded when fold is set; n when there is none.
uint16_t Search(const char* pattern, uint16_t m, const char* block, uint16_t n, bool fold) {
  // An empty pattern has no first byte to look for, and m above n would make n - m wrap: 2 - 3
  // gives 65535.
  if (m == 0 || m > n) return n;
  const uint16_t last = n - m;
  if (!fold) {
    const char* p = block;
    // The last possible start is block + last, so comparing m bytes from there ends exactly at the
    // block's end. With n = 8 and m = 3 the starts are 0 to 5.
    const char* end = block + last + 1;
    while (p < end) {
      p = static_cast<const char*>(std::memchr(p, pattern[0], end - p));
      if (p == nullptr) break;
      if (std::memcmp(p + 1, pattern + 1, m - 1) == 0) return static_cast<uint16_t>(p - block);
      ++p;
    }
    return n;
  }
  // Two different bytes can match a folded letter, so this path tests each start instead of using
  // memchr.
  const char first = Upper(pattern[0]);
  // Since m is at least 1, last is at most 65534 and the 16-bit p can pass it to end the loop.
  for (uint16_t p = 0; p <= last; ++p) {
    if (Upper(block[p]) != first) continue;
    uint16_t i = 1;
    while (i < m && Upper(block[p + i]) == Upper(pattern[i])) ++i;
    if (i == m) return p;
  }
  return n;
}

}  // namespace

uint16_t Length(ConstStr s) {
  const void* nul = std::memchr(s.data(), '\0', s.size());
  if (nul == nullptr) return Capacity(s);
  return static_cast<uint16_t>(static_cast<const char*>(nul) - s.data());
}

void Assign(ConstStr src, Str dst) {
  // Capacities are compared, not text lengths: a 10-byte source holding "ab" still brings its own
  // NUL into a 4-byte dst.
  if (src.size() >= dst.size()) {
    std::memmove(dst.data(), src.data(), dst.size());
  } else {
    // The whole source array travels, bytes beyond its text included.
    std::memmove(dst.data(), src.data(), src.size());
    dst[src.size()] = '\0';
  }
}

void Concat(ConstStr s1, ConstStr s2, Str dst) {
  // s1 must be set aside before Assign overwrites dst. s2 needs no copy, because Assign reads it
  // with memmove before anything else changes.
  ValueCopy first(s1, dst);
  Assign(s2, dst);
  StrInsert(first.get(), dst, 0);
}

void Append(Str dst, ConstStr src) {
  const uint16_t len = Length(dst);
  // Both lengths are taken before any byte moves, because appending a string to itself overwrites
  // the terminator they depend on.
  const uint16_t n = std::min<uint16_t>(Length(src), Capacity(dst) - len);
  std::memmove(dst.data() + len, src.data(), n);
  if (len + n < Capacity(dst)) dst[len + n] = '\0';
}

int16_t CompareStr(ConstStr s1, ConstStr s2) {
  const uint16_t a = Length(s1);
  const uint16_t b = Length(s2);
  const int c = std::memcmp(s1.data(), s2.data(), std::min(a, b));  // unsigned bytes
  if (c != 0) return c > 0 ? 1 : -1;
  // The shorter text matched in full, so length decides: "ab" against "abc" gives -1.
  if (a == b) return 0;
  return a > b ? 1 : -1;
}

bool EqualStr(ConstStr s1, ConstStr s2) { return CompareStr(s1, s2) == 0; }

void Extract(ConstStr src, uint16_t index, uint16_t count, Str dst) {
  const uint16_t len = Length(src);
  // This test also keeps len - index below from wrapping.
  if (count == 0 || index >= len) {
    if (!dst.empty()) dst[0] = '\0';
    return;
  }
  count = std::min<uint16_t>(count, len - index);
  // A count equal to the capacity fills dst and leaves no place for a NUL.
  if (count >= Capacity(dst)) {
    std::memmove(dst.data(), src.data() + index, dst.size());
  } else {
    std::memmove(dst.data(), src.data() + index, count);
    dst[count] = '\0';
  }
}

void StrDelete(Str s, uint16_t index, uint16_t count) {
  const uint16_t len = Length(s);
  if (count == 0 || index >= len) return;
  count = std::min<uint16_t>(count, len - index);
  std::memmove(s.data() + index, s.data() + index + count, len - index - count);
  // count is at least 1 here, so the index lies inside the array even when the text filled it.
  s[len - count] = '\0';
}

void StrInsert(ConstStr sub, Str s, uint16_t index) {
  // The copy comes before the shift, which would otherwise change sub when it shares bytes with s.
  // It also makes the memcpy below valid.
  ValueCopy copy(sub, s);
  const uint16_t n = Length(copy.get());
  const uint16_t cap = Capacity(s);
  if (n == 0 || index >= cap) return;
  // The new bytes and the shifted ones share this room. Inserting "XY" at 0 in a 4-byte "abc"
  // moves two bytes and gives "XYab"; the old NUL is pushed out and no new one is written.
  const uint16_t room = cap - index;
  // The whole array from index on moves, not only the text: an index past the
  // text's end therefore leaves the text as it was.
  if (n < room) std::memmove(s.data() + index + n, s.data() + index, room - n);
  std::memcpy(s.data() + index, copy.get().data(), std::min(n, room));
}

void SetLength(Str s, uint16_t n) {
  const uint16_t len = Length(s);
  const uint16_t cap = Capacity(s);
  if (n == len) return;
  if (len < cap) {
    // The old terminator gives way, so that a longer text runs on into
    // whatever the array held beyond it.
    if (len > 0) {
      s[len] = s[len - 1];
    } else if (cap > 1) {
      s[0] = s[1];
    } else {
      s[0] = kBlank;
    }
  }
  // When cutting, the byte changed above lies past this new NUL and is not part of the text. With
  // n at or above the capacity no NUL is placed.
  if (n < cap) s[n] = '\0';
}

uint16_t Pos(ConstStr pattern, ConstStr s) {
  const uint16_t m = Length(pattern);
  const uint16_t len = Length(s);
  if (m == 0 || len < m) return Capacity(s);
  const uint16_t p = Search(pattern.data(), m, s.data(), len, false);
  // Search reports a miss as the text length, which becomes the capacity here, as callers expect.
  return p < len ? p : Capacity(s);
}

uint16_t PosFrom(ConstStr pattern, ConstStr s, uint16_t start) {
  const uint16_t len = Length(s);
  // Checked first because len - start would wrap for a start past the text.
  if (len <= start) return Capacity(s);
  const uint16_t n = len - start;
  const uint16_t i = FindBlock(pattern.data(), Length(pattern), s.data() + start, n);
  return i < n ? static_cast<uint16_t>(start + i) : Capacity(s);
}

uint16_t FindBlock(const void* pattern, uint16_t m, const void* block, uint16_t n) {
  return Search(static_cast<const char*>(pattern), m, static_cast<const char*>(block), n, false);
}

bool Contains(ConstStr pattern, ConstStr s) {
  // Folding while comparing gives what upper-cased copies would.
  const uint16_t m = Length(pattern);
  const uint16_t len = Length(s);
  if (m == 0 || len < m) return false;
  return Search(pattern.data(), m, s.data(), len, !CaseSensitive) < len;
}

uint16_t FindLastOf(ConstStr chars, uint16_t count, const void* block) {
  const char* bytes = static_cast<const char*>(block);
  // i runs one above the byte it tests, because an unsigned index could not go below 0 to end the
  // loop.
  for (uint16_t i = count; i > 0; --i) {
    const char one[1] = {bytes[i - 1]};  // a NUL here is the empty string
    // The roles are turned round: the block's byte is the pattern, and chars is the string
    // searched.
    if (Contains(one, chars)) return static_cast<uint16_t>(i - 1);
  }
  return count;
}

void StripLeading(Str s, char ch) {
  const uint16_t len = Length(s);
  uint16_t run = 0;
  while (run < len && s[run] == ch) ++run;
  // One deletion for the whole run moves the rest of the text only once; a run of 0 changes
  // nothing.
  StrDelete(s, 0, run);
}

void StripTrailing(Str s, char ch) {
  uint16_t end = Length(s);
  while (end > 0 && s[end - 1] == ch) --end;
  if (end < Capacity(s)) s[end] = '\0';
}

void UpperCase(Str s) {
  const uint16_t len = Length(s);
  for (uint16_t i = 0; i < len; ++i) s[i] = Upper(s[i]);
}

void ExpandTabs(Str s) {
  static constexpr char kBlanks[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  static constexpr char kTabText[2] = {kTab, '\0'};
  // Each round replaces the first tab with blanks, so no tab remains before p and the loop ends.
  for (uint16_t p = Pos(kTabText, s); p < Capacity(s); p = Pos(kTabText, s)) {
    StrDelete(s, p, 1);
    // p is also the column: a tab at 7 becomes 1 blank, one at 8 becomes 8. kBlanks has no NUL, so
    // the span's size sets the width.
    StrInsert(ConstStr(kBlanks, 8 - p % 8), s, p);
  }
}

void Compress(Str s) {
  // Text that the expansion pushes past the capacity is lost before blanks are squeezed.
  ExpandTabs(s);
  const uint16_t len = Length(s);
  uint16_t kept = 0;
  char previous = kBlank;  // so that leading blanks go
  for (uint16_t i = 0; i < len; ++i) {
    const char c = s[i];
    if (c == kBlank && previous == kBlank) continue;
    // kept never exceeds i, so no unread character is overwritten.
    s[kept++] = c;
    previous = c;
  }
  // Runs are already reduced to one, so at most one trailing blank is left.
  if (kept > 0 && s[kept - 1] == kBlank) --kept;
  if (kept < Capacity(s)) s[kept] = '\0';
}

void RemoveChar(Str s, char ch) {
  const char one[1] = {ch};
  for (uint16_t p = Pos(one, s); p < Capacity(s); p = Pos(one, s)) StrDelete(s, p, 1);
}

void StartStrings() {
  static bool started = false;
  // A repeated call leaves CaseSensitive as the program has set it.
  if (started) return;
  started = true;
  CaseSensitive = false;
}
