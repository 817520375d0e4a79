/*
 * Reports a fatal error before the exit procedures run, then ends the process.
 */
#include "platform/run_time_error.h"

#include <unistd.h>

#include <string>

#include "platform/dos_process.h"
#include "platform/stderr_lines.h"

namespace platform {

void RunTimeError(uint8_t code, const char* text) {
  WriteStderrLine(LinePriority::kFailure, std::string("Runtime error: ") + text);
  SetEndingCode(code);
  RunExitProcs();
  // Reads the code back, since an exit procedure may have set another.
  DosExit(EndingCode());
}

}  // namespace platform
