// The standard-error lines that name why a part of the run failed.
//
// The mail system's own texts on standard output say that something failed
// ("Could not open E-mail File - program terminated", "... - status 8");
// beside each the run writes one failure line (text/error_lines.h) that names
// the file, the record manager's status with its meaning and, where there is
// one, the system's reason, so that the journal tells an operator the cause.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "text/strings.h"

// "status N (MEANING)", the meaning from the record manager's table.
std::string StatusText(uint16_t status);

// The text of a string setting, up to its NUL.
std::string Text(ConstStr s);

// Writes "BOXSWEEP: " and text as a failure line.
void FailureLine(const std::string& text);

// A failure that may repeat for every record or message (a record manager
// that went away fails every later call alike) is named once per status, so
// that the journal keeps the lines that matter; the texts on standard output
// stay one per failure.
class OncePerStatus {
 public:
  // TRUE the first time status is seen.
  bool First(uint16_t status) { return seen_.insert(status).second; }

 private:
  std::set<uint16_t> seen_;
};
