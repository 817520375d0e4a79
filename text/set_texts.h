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
// Adds the elements of a set text to s; elements already in s stay. Only the
// first 80 characters are read. A malformed text is reported through
// ReportError; the elements read before the fault stay in s.
void AppendSet(ConstStr text, WordSet s);
// Adds e, or reports "Set element out of range" (s unchanged) when e lies
// beyond the set's words.
void Incl(uint16_t e, WordSet s);
// TRUE when e is in s; beyond the set's words reported and FALSE.
bool InSet(uint16_t e, ConstWordSet s);
// c := a or b, word by word; the three sets have the same size.
void UnionSet(ConstWordSet a, ConstWordSet b, WordSet c);

// Builds DigitSet and PrintableSet.
void StartSetTexts();
