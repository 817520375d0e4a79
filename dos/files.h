// Name-level file services: deleting a file by name, splitting a path into
// drive, directory and file name with the current drive and directory filled
// in, and cutting an open file at its current position.
//
// Names are DOS names ("C:\MAIL\E-MAIL.MSG", "..\X.DAT"; "/" separates as "\"
// does), taken relative to the current drive and directory unless they carry
// their own. A name of 80 characters or more does not fit the area in which it
// is handed to DOS: it is refused with 3 (path not found) and nothing is done.
#pragma once

#include <cstdint>

#include "text/strings.h"

// Deletes the file name. 0 done, else the DOS error code: 2 file not found,
// 3 path not found (also for a name that does not fit), 5 access denied (a
// read-only file). Reports nothing.
uint16_t DeleteFile(ConstStr name);
// What DeleteFile would answer for name now; nothing is deleted.
uint16_t DeleteFileAnswer(ConstStr name);

// Splits path into its drive letter, its directory (with the separators it was
// written with) and its file name: C:\MAIL\E-MAIL.MSG gives "C", "\MAIL\" and
// "E-MAIL.MSG". A path without a drive (or naming Z, or starting with ":") gets
// the current drive; a path without a directory gets the drive's current
// directory with a trailing "\". file stays empty when the name is empty or
// holds a wildcard ("*" or "?"). The texts are cut at the capacities of dir and
// file. Ends the program (Halt 0, no message) when the drive's current
// directory cannot be read, for example for a drive that does not exist.
void SplitPath(ConstStr path, char& drive, Str dir, Str file);

// The current drive, "A".."Z".
char CurrentDrive();

// dir := "\" followed by the current directory of drive ("Z" or "z": the
// current drive), e.g. "\MAIL\SUB", cut at dir's capacity. dir's first
// character is "\" whatever the outcome; the rest is set only on success.
// 0 done, else the DOS error code (15 for a drive that does not exist).
uint16_t CurrentDir(char drive, Str dir);

// Makes the handle's current position the end of its file (a DOS write of zero
// bytes) and commits the file, so that the new size reaches the directory.
// A failed write ends the program as every failed WriteStr does; a failed
// commit is reported through ReportFileStatus.
void TruncateAtPosition(uint16_t handle);

void StartFiles();
