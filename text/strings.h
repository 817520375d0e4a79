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

using Str = std::span<char>;            // a string the callee may change
using ConstStr = std::span<const char>;  // a string passed by value

// While FALSE (the start value), Contains and FindLastOf fold case.
extern bool CaseSensitive;

uint16_t Length(ConstStr s);
void Assign(ConstStr src, Str dst);
void Concat(ConstStr s1, ConstStr s2, Str dst);
void Append(Str dst, ConstStr src);
int16_t CompareStr(ConstStr s1, ConstStr s2);
bool EqualStr(ConstStr s1, ConstStr s2);
void Extract(ConstStr src, uint16_t index, uint16_t count, Str dst);
void StrDelete(Str s, uint16_t index, uint16_t count);
void StrInsert(ConstStr sub, Str s, uint16_t index);
void SetLength(Str s, uint16_t n);
uint16_t Pos(ConstStr pattern, ConstStr s);
uint16_t PosFrom(ConstStr pattern, ConstStr s, uint16_t start);
uint16_t FindBlock(const void* pattern, uint16_t m, const void* block, uint16_t n);
bool Contains(ConstStr pattern, ConstStr s);
uint16_t FindLastOf(ConstStr chars, uint16_t count, const void* block);
void StripLeading(Str s, char ch);
void StripTrailing(Str s, char ch);
void UpperCase(Str s);
void ExpandTabs(Str s);
void Compress(Str s);
void RemoveChar(Str s, char ch);

void StartStrings();
