// Strings: fixed-capacity character arrays, and the operations on them.
//
// A string is a char array whose capacity is the span's size. Its text ends at
// the first NUL, or fills the whole array when there is none; there is no length
// field. Every write into a string is cut silently at the destination's
// capacity. A search that finds nothing returns the capacity of the searched
// string. Case folding maps only a..z. A C++ literal converts to a read-only
// string with its NUL inside the span; a char array converts to either form.
#pragma once

#include <cstdint>
#include <span>

using Str = std::span<char>;             // a string the callee may change
using ConstStr = std::span<const char>;  // a string passed by value

// While FALSE (the start value), Contains and FindLastOf fold case.
extern bool CaseSensitive;

// The characters before the first NUL, or the capacity when there is none.
uint16_t Length(ConstStr s);
// dst := src cut to dst's capacity. A source array at least as large as dst
// fills dst (no NUL); a smaller one travels whole with a NUL after it.
void Assign(ConstStr src, Str dst);
// dst := s1 followed by s2, cut; dst may be one of the arguments.
void Concat(ConstStr s1, ConstStr s2, Str dst);
// src appended to dst's text, cut at dst's capacity.
void Append(Str dst, ConstStr src);
// -1, 0 or +1 on unsigned bytes; a proper prefix sorts first.
int16_t CompareStr(ConstStr s1, ConstStr s2);
bool EqualStr(ConstStr s1, ConstStr s2);
// dst := up to count characters of src from index; empty when index is at or
// past the text's end.
void Extract(ConstStr src, uint16_t index, uint16_t count, Str dst);
// Removes up to count characters from index; nothing when index is past the
// text.
void StrDelete(Str s, uint16_t index, uint16_t count);
// Inserts sub before index by shifting the whole array right (what passes its
// end is lost). index is not compared with the text's length: past the text's
// end (but inside the array) the text stays as it was.
void StrInsert(ConstStr sub, Str s, uint16_t index);
// Makes the text n characters long. Cutting shortens it; lengthening exposes
// what the array held beyond the old end (its terminator is overwritten by the
// character before it, by the array's second character when the text is
// empty, or by a blank in a one-character array).
void SetLength(Str s, uint16_t n);
// Index of the first occurrence of pattern in s, exact; the capacity of s when
// there is none or pattern is empty.
uint16_t Pos(ConstStr pattern, ConstStr s);
// As Pos, searching from index start.
uint16_t PosFrom(ConstStr pattern, ConstStr s, uint16_t start);
// Index of the first occurrence of the m pattern bytes among the n block bytes
// (NULs are bytes like others); n when there is none or m is 0.
uint16_t FindBlock(const void* pattern, uint16_t m, const void* block, uint16_t n);
// TRUE when pattern occurs in s; case-folded unless CaseSensitive.
bool Contains(ConstStr pattern, ConstStr s);
// The highest index below count whose byte occurs in chars (by Contains, so
// case-folded unless CaseSensitive; a NUL byte never matches); count when none.
uint16_t FindLastOf(ConstStr chars, uint16_t count, const void* block);
// Removes every leading, or every trailing, ch.
void StripLeading(Str s, char ch);
void StripTrailing(Str s, char ch);
// a..z to A..Z; every other byte stays.
void UpperCase(Str s);
// Each TAB becomes blanks up to the next multiple of 8 (cut at the capacity).
void ExpandTabs(Str s);
// Tabs expanded, leading and trailing blanks removed, runs of blanks made one.
void Compress(Str s);
// Removes every ch; removing NUL does nothing.
void RemoveChar(Str s, char ch);

void StartStrings();
