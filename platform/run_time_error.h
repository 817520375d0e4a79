// The run-time's fatal errors: a line on standard error and the end of the
// program, as the run-time of a DOS compiler ends a program that broke one of
// its rules.
//
// RunTimeError writes "Runtime error: " and the text to handle 2 as a failure
// line (stderr_lines.h),
// runs the exit procedures (dos_process.h) and ends the process with the code.
// The codes are the ones such run-times use for heap errors.
#pragma once

#include <cstdint>

namespace platform {

constexpr uint8_t kOutOfStorageCode = 203;    // "Out of storage"
constexpr uint8_t kInvalidDisposeCode = 204;  // "Dispose of a free block"

[[noreturn]] void RunTimeError(uint8_t code, const char* text);

}  // namespace platform
