// Text streams on DOS handles: line output and line input.
//
// A stream is a DOS handle (0 standard input, 1 standard output, 2 standard
// error, or any file handle). Output is unbuffered: each WriteStr is exactly one
// DOS write, and WriteLn joins text and line end into one write when the text
// has at most 254 characters. A failed or short write reports "Error in
// WriteStr." or "No room to write." on standard error once and ends the program
// with exit code 0. Input is read ahead 255 bytes at a time per handle.
#pragma once

#include <cstdint>

#include "text/strings.h"

// CR LF, the line end everywhere.
extern char CrLf[2];

void WriteStr(uint16_t handle, ConstStr s);
void WriteLn(uint16_t handle, ConstStr s);
// The next line of the handle without its line end, cut to the capacity of s.
// The empty string at the end of input (and after a failure the user continued
// from).
void ReadStr(uint16_t handle, Str s);
// Frees the read-ahead block of a handle that was closed.
void DropReadBuffer(uint16_t handle);
// Empties the read-ahead block of a handle after a seek.
void MarkReadBufferEmpty(uint16_t handle);

void StartTextStreams();
