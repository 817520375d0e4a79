// Single keys from the keyboard.
//
// A key code is the character code of an ordinary key, or 256 + scan code of
// an extended key (F1 is 315). ReadKey waits for a key in the allowed set and
// swallows every other one without a sign.
#pragma once

#include <array>
#include <cstdint>

#include "text/set_texts.h"

using KeySet = std::array<uint16_t, 32>;  // key codes 0..511

extern KeySet AnyKey;     // {0..400}
extern KeySet YesNoKeys;  // {'y', 'Y', 'n', 'N'}

// Procedure variable; initial value DosReadKey.
extern uint16_t (*ReadKey)(const KeySet& allowed);
uint16_t DosReadKey(const KeySet& allowed);

// 97..122 (a..z) become 65..90; every other code is returned unchanged.
uint16_t Cap(uint16_t code);

void StartKeys();
