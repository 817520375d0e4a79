// What DOS hands a process: the command tail, the environment, the program's
// own path, the DOS version, and the largest block of memory to be had.
//
// ParsedParam numbers the words of the command line from 1 (the launcher VEK's
// own first word dropped when it started the program). GetEnv delivers values
// upper-cased, as the environment block is read.
#pragma once

#include <cstdint>

#include "text/strings.h"

// TRUE when the launcher VEK started the program (decided at start-up).
extern bool UnderLauncher;

bool ParsedParam(uint16_t n, Str dest);
// s holds at least 128 characters.
void GetCommandLine(Str s);
void GetEnv(ConstStr name, Str value);
// s holds at least 80 characters.
void ProgramPath(Str s);
uint16_t EnvSegment();
uint16_t PspSegment();
void DosVersion(uint16_t& major, uint16_t& minor);
// The largest block DosAvail grants, to within precision bytes; 0 when no block
// larger than 16 bytes is free.
uint16_t LargestBlock(uint16_t precision);

void StartCommandLine();
