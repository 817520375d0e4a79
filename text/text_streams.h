// Text streams on DOS handles: line output and line input.
//
// A stream is a DOS handle (0 standard input, 1 standard output, 2 standard
// error, or any file handle). Output is unbuffered: each WriteStr is exactly one
// DOS write, and WriteLn joins text and line end into one write when the text
// has at most 254 characters (WriteLnOf two texts and the line end). A program that writes a line
// per record may have its standard output held while it is not a terminal
// (HoldStandardOutputLines). A failed or short write reports "Error in
// WriteStr." or "No room to write." on standard error once and ends the program
// with exit code 0 (the text goes out through WriteFailureText, which a
// program may replace to say whose text it is). Input is read ahead 255 bytes at a time per handle.
#pragma once

#include <cstdint>

#include "text/strings.h"

// CR LF, the line end everywhere; as a full array a string of length 2.
extern char CrLf[2];

// Writes the text of a failed write, "Error in WriteStr." or "No room to
// write.", to handle 2. The initial value writes the text as it stands, with
// no line end; a later failure of that write passes in silence.
extern void (*WriteFailureText)(ConstStr message);
void PlainWriteFailureText(ConstStr message);

// From now on standard output is held while it is not a terminal
// (platform/standard_output.h): it keeps its order among the program's other
// output and goes out before a question, another handle's write and the end.
// A held write that fails later reports and ends the program as a failed
// WriteStr does.
void HoldStandardOutputLines();

// Writes the text of s (no terminator) in one DOS write; the empty string
// writes zero bytes, which makes a file's current position its end.
void WriteStr(uint16_t handle, ConstStr s);
// s and CrLf in one write when s has at most 254 characters, else two.
void WriteLn(uint16_t handle, ConstStr s);
// The line a + b: the bytes of WriteStr(handle, a) and WriteLn(handle, b),
// in one write when a is not empty and a and b have at most 254 characters
// together (a line per record then costs one write instead of two).
void WriteLnOf(uint16_t handle, ConstStr a, ConstStr b);
// The next line of the handle without its line end, cut to the capacity of s
// (the rest of the line is consumed). The byte after a CR is skipped unread,
// whatever it is; a Ctrl-Z ends the data of its block. The empty string at the
// end of input, and after a failure the user continued from (no memory for
// the read-ahead block, a read error: that block then counts as empty). A line
// that does not end within the next full block is reported as too long.
// From a terminal the line ends at the CR or LF of the key that ended it, and
// only that byte is taken; a longer line is cut without a report.
void ReadStr(uint16_t handle, Str s);
// Frees the read-ahead block of a handle that was closed, so that a later file
// with the same handle number does not read stale data. The file services call
// it after every close.
void DropReadBuffer(uint16_t handle);
// Empties the read-ahead block of a handle after a seek: the next ReadStr
// reads from the new position.
void MarkReadBufferEmpty(uint16_t handle);

void StartTextStreams();
