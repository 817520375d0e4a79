// Btrieve loading: making sure the record manager is resident, and stopping
// it again at the end when this program loaded it.
//
// BtrLoad asks the record manager for its version; when none is resident it
// runs the loader program named by BtrCommand as a child process and notes
// that this program loaded it. BtrStopAtExit, a termination procedure, then
// stops the record manager when the program ends, also after an abort.
//
// BtrCommand takes its value at start-up from the environment variable
// BTRCOMMAND (set but empty: no loader). When that is unset, BtrCommand stays
// empty and DefaultLoader names the recmgr beside the running program, run
// with no parameters, so that a first run loads and stops the record manager
// by itself. DefaultLoader is a host path of any length: the 60 characters
// that take part in a load limit a command a user types, not the place where
// the program is installed.
#pragma once

#include <cstdint>
#include <string>

#include "text/strings.h"

// TRUE once this program has run the loader; FALSE again after the stop.
extern bool LoadedRecordManager;

// The loader's path, optionally followed by a space and its parameters. Only
// the first 61 characters take part in a load.
constexpr uint16_t kBtrCommandSize = 81;
extern char BtrCommand[kBtrCommandSize];
// The loader run when BtrCommand is empty: the recmgr beside the running
// program when BTRCOMMAND is unset at start-up; empty otherwise.
extern std::string DefaultLoader;
// BTRCOMMAND as set at start-up, however long (BtrCommand holds its first 80
// characters): the files of the run are told by the whole name, so that a
// loader at a long path is known as the run's own program.
extern std::string BtrCommandSetting;

// Makes sure the record manager is resident and registers BtrStopAtExit. When
// the loader cannot be run: "Could not find \"BTRIEVE.EXE\"" through ReportError.
void BtrLoad();
// Stops the record manager if this program loaded it; the status is ignored.
void BtrStopAtExit();
// Runs program (a path: no search along PATH) with tail as its parameters,
// through DOS EXEC. TRUE when DOS ran it, code then its return-code word;
// FALSE with code the DOS error code.
bool Execute(ConstStr program, ConstStr tail, uint16_t& code);

void StartBtrLoading();
