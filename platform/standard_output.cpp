#include "platform/standard_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dos_files.h"
#include "platform/file_system.h"

namespace platform {
namespace {

// Large enough that the host sees a write per few hundred lines, small
// enough that a journal that follows the run still sees them in good time.
constexpr size_t kHeldSize = 8192;
char held[kHeldSize];
size_t held_bytes = 0;
bool holding = false;
void (*failure_report)(uint16_t code) = nullptr;

// Writes what is held; it is dropped whatever the outcome, as an unheld
// write that failed would have dropped it. TRUE when all went out, otherwise
// code is the DOS error code, or 0 when the host took fewer bytes.
bool WriteHeld(uint16_t& code) {
  code = 0;
  size_t done = 0;
  bool ok = true;
  while (done < held_bytes) {
    const ssize_t n = CurrentFileSystem().Write(1, held + done, held_bytes - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full disk or a file at its size limit is a short write, as DOS
    // reports it; anything else an error.
    if (n < 0 && errno != ENOSPC && errno != EFBIG && errno != EDQUOT)
      code = DosErrorFromErrno(errno, IoKind::kWrite);
    ok = false;
    break;
  }
  held_bytes = 0;
  return ok;
}

}  // namespace

void HoldStandardOutput() {
  // The file system is settled first: its settings are read (a bad one
  // refuses the run) as at an unheld write, before anything is held.
  CurrentFileSystem();
  holding = isatty(1) != 1;
}

void OnHeldOutputFailure(void (*report)(uint16_t code)) { failure_report = report; }

void ReleaseStandardOutput() {
  if (held_bytes == 0) return;
  uint16_t code = 0;
  if (!WriteHeld(code) && failure_report != nullptr) failure_report(code);
}

bool HeldWrite(const void* buffer, uint16_t count, uint16_t& written, uint16_t& code) {
  written = 0;
  code = 0;
  if (!holding) return false;
  if (held_bytes + count > kHeldSize && held_bytes > 0) {
    if (!WriteHeld(code)) return true;
  }
  // A write of nothing (it cuts a file) and one larger than the buffer are
  // DosWrite's own, made after what was held.
  if (count == 0 || count > kHeldSize) return false;
  std::memcpy(held + held_bytes, buffer, count);
  held_bytes += count;
  written = count;
  return true;
}

}  // namespace platform
