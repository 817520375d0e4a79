// The environment settings of the platform (BOXSWEEP_TODAY, BOXSWEEP_TIME,
// BOXSWEEP_DOS_VERSION, BOXSWEEP_HEAP_CAPACITY, BOXSWEEP_FAULTS,
// BOXSWEEP_LOCK_WAIT).
//
// Each is read once, at the first use of its service. A value that cannot be
// read ends the program at once with a line on standard error and exit code 2:
// a mistyped setting in a test must not run the test without it.
#pragma once

namespace platform {

constexpr int kBadSettingCode = 2;

// The value of the setting, or nullptr when it is unset or empty.
const char* Setting(const char* name);

// Writes the line NAME: cannot read "VALUE" to standard error (stderr_lines.h);
// exit code 2.
[[noreturn]] void BadSetting(const char* name, const char* value);

}  // namespace platform
