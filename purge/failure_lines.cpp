/*
 * Turns statuses and counted strings into std::string pieces that callers join and pass on as one
 * prefixed failure line.
 */
#include "purge/failure_lines.h"

#include "call_path/codes.h"
#include "text/error_lines.h"

std::string StatusText(uint16_t status) {
  return "status " + std::to_string(status) + " (" + std::string(recmgr::StatusMeaning(status)) +
         ")";
}

std::string Text(ConstStr s) { return std::string(s.data(), Length(s)); }

void FailureLine(const std::string& text) {
  ErrorLine(LinePriority::kFailure, "BOXSWEEP: " + text);
}
