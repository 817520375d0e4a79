// Name-level file services: delete, split a path, current drive and
// directory, and cutting an open file at its position.
#pragma once

#include <cstdint>

#include "text/strings.h"

// DOS error code (2 not found, 3 path not found, 5 access denied) or 0.
uint16_t DeleteFile(ConstStr name);
// drive "C", dir "\MAIL\", file "E-MAIL.MSG" for C:\MAIL\E-MAIL.MSG; the current
// drive and directory fill what the path leaves out.
void SplitPath(ConstStr path, char& drive, Str dir, Str file);
char CurrentDrive();
uint16_t CurrentDir(char drive, Str dir);
// Makes the handle's current position the end of its file and commits it.
void TruncateAtPosition(uint16_t handle);

void StartFiles();
