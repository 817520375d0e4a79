// Message windows: the way the system talks to the user when something fails.
//
// A message window shows a text in a single-line frame at one of eight fixed
// places, reads one key and takes itself away again, leaving the screen, the
// colours and the cursor as they were. Without a terminal to draw on, the
// window's lines also go to standard error, so that a log shows why a run
// stopped. The window form of AskAbort asks the continue-or-abort question of
// every failure report in such a window.
#pragma once

#include <cstdint>

#include "errors/keys.h"
#include "lists/gen_list.h"
#include "text/strings.h"

// The most lines a message window makes, and the longest line.
inline constexpr uint16_t kMessageLines = 18;
inline constexpr uint16_t kMessageLineLength = 30;
// The narrowest text a window has.
inline constexpr uint16_t kMinWindowWidth = 23;

// Top-left corner of the window for each position code 0..7.
struct WindowCorner {
  uint16_t left, top;
};
extern const WindowCorner WindowPlaces[8];

// Breaks message into lines of at most 30 characters, each ending just after
// the last blank or hyphen of its 30 (or after 30 when there is none); the
// rest, once it fits, is the last line. At most 18 lines; returns the count.
uint16_t BreakMessage(ConstStr message, char (&lines)[kMessageLines][kMessageLineLength + 1]);

// Shows message at position (0..7; higher codes use 7), reads a key from
// ReadKey (allowed) into key.
void MessageWindow(uint8_t position, ConstStr message, const KeySet& allowed, uint16_t& key);

// As MessageWindow for a list of lines: the text is laid out with Reflow to
// the longest line (at most the screen width less 47), each run of text
// elements apart, and only text elements are written. The last element is
// the closing question, laid out as a paragraph of its own and always shown:
// of at most rows - 17 lines, text lines before it are left out first. lines
// stays the caller's and is not changed.
void ListWindow(uint8_t position, List lines, const KeySet& allowed, uint16_t& key);

// The window form of AskAbort: message and ". Press C to continue, anything
// else to abort." at position 6. TRUE (abort) unless the key is C or c.
bool WindowAskAbort(ConstStr message);
