// Sets of small numbers, written as texts such as "{0..400}".
//
// A WordSet is an array of 16-bit words; element e is bit (e mod 16) of word
// (e div 16). AppendSet reads a set text (decimal numbers, octal codes ending in
// C, quoted characters, ranges with "..") and adds its elements; a malformed
// text is reported as "Programmer error #<code>in AppendSet.".
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "text/strings.h"

using WordSet = std::span<uint16_t>;
using ConstWordSet = std::span<const uint16_t>;
using CharSet = std::array<uint16_t, 16>;  // elements 0..255

extern CharSet DigitSet;      // {'0'..'9'}
extern CharSet PrintableSet;  // {' '..'~'}

void ClearSet(WordSet s);
void AppendSet(ConstStr text, WordSet s);
void Incl(uint16_t e, WordSet s);
bool InSet(uint16_t e, ConstWordSet s);
void UnionSet(ConstWordSet a, ConstWordSet b, WordSet c);

void StartSetTexts();
