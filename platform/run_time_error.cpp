/*
 * Ends the program on a fatal error, with the message written before the exit procedures run.
 */
#include "platform/run_time_error.h"

#include <unistd.h>

#include <string>

#include "platform/dos_process.h"

namespace platform {

void RunTimeError(uint8_t code, const char* text) {
  std::string line = std::string("Runtime error: ") + text + "\r\n";
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
  SetEndingCode(code);
  RunExitProcs();
  // Read back only now, so a code changed by an exit procedure counts.
  DosExit(EndingCode());
}

}  // namespace platform
