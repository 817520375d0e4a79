// What DOS hands a process: the command tail, the environment, the program's
// own path, the DOS version, and the largest block of memory to be had.
//
// ParsedParam numbers the words of the command line from 1 (the launcher VEK's
// own first word dropped when it started the program). GetEnv delivers values
// upper-cased, as the environment block is read.
#pragma once

#include <cstdint>

#include "text/strings.h"

// TRUE when the launcher VEK started the program: VEK=Y in the environment, or
// a program path containing VEK.EXE (decided at start-up).
extern bool UnderLauncher;

// dest := word n of the command line (words separated by blanks; word 1 the
// first after the program's name, or after the launcher's word). FALSE, dest
// unchanged, when there is no word n. n = 0 is reported; continuing gives an
// empty word and TRUE. A word that fills dest is not terminated.
bool ParsedParam(uint16_t n, Str dest);
// The command tail as typed, without its leading blank and CR (the launcher's
// word dropped, the rest compressed, when UnderLauncher). s holds at least 128
// characters. Before DOS 3.0 (reported) the tail counts as empty.
void GetCommandLine(Str s);
// value := the environment variable name, upper-cased with its leading blanks
// stripped; "" when it is missing. The name is compared upper-cased, and
// NAME=x, NAME =x and NAMEX=x all answer to NAME.
void GetEnv(ConstStr name, Str value);
// The running program's full path from the environment block; "" when none.
// s holds at least 80 characters.
void ProgramPath(Str s);
// The environment's and the PSP's segment words; before DOS 3.0 both report
// "Program requires DOS 3.0 or higher" and give 0 when continued.
uint16_t EnvSegment();
uint16_t PspSegment();
// DOS's version; DOS 1, which answers 0, comes back as 1.0.
void DosVersion(uint16_t& major, uint16_t& minor);
// The largest block DosAvail grants, to within precision bytes; 0 when no block
// larger than 16 bytes is free.
uint16_t LargestBlock(uint16_t precision);

// Decides UnderLauncher.
void StartCommandLine();
