// BOXSWEEP, the nightly purge of the network mail directory: its start-up and
// its one run.
//
// RunBoxSweep takes main's arguments and never returns. It first takes the
// operator's options out of them (run_options.h; --help and --version answer
// and end here), then starts every module once, writes the banner, takes
// today's date, reads the two paths from the command line, chooses the run's
// effects (a dry run's or a real run's), makes sure the record manager is
// resident, purges the mail data base, sweeps and packs the message store, and
// ends the program through Halt with the run's exit code (exit_codes.h).
// Settings it cannot work with (an unknown option, a command line too long for
// DOS, a path longer than its setting, a today outside the calendar) stop it
// with a message on standard error and exit code kRefusedExitCode before
// anything is opened. Every run past those checks ends with a summary line on
// standard error and, with --report, a report file (run_report.h).
#pragma once

#include <cstdint>

#include "calendar/dates.h"
#include "purge/exit_codes.h"

// Exit code of a run that refused its settings and did nothing.
constexpr uint8_t kRefusedExitCode = static_cast<uint8_t>(ExitCode::kRefused);

// The path settings: 60 characters and their NUL.
constexpr uint16_t kPathCapacity = 61;
extern char DataPath[kPathCapacity];  // word 12, or "E-mail.dat"
extern char MsgPath[kPathCapacity];   // word 14, or "e-mail.msg"
// Filled once at start-up.
extern Date Today;

// Starts every module the program uses once, each after those it uses, and
// binds storage last.
void StartBoxSweep();

[[noreturn]] void RunBoxSweep(int argc, const char* const* argv);
