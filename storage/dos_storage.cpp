#include "storage/dos_storage.h"

#include <cstring>

#include "errors/report_error.h"
#include "errors/termination.h"
#include "platform/dos_process.h"
#include "platform/heap.h"
#include "platform/run_time_error.h"
#include "storage/vstorage.h"

namespace {

constexpr unsigned char kFill = 0xFF;

bool HeapDosAvail(uint32_t size) { return platform::HeapAvail(size); }

// Callers ask DosAvail first; one that did not, and met a full heap, ends the
// program with the run-time's error (exit code 203), the termination
// procedures run.
void HeapDosAlloc(Address& p, uint16_t size) {
  void* block = platform::HeapAlloc(size);
  if (block == nullptr) platform::RunTimeError(platform::kOutOfStorageCode, "Out of storage");
  std::memset(block, kFill, size);
  p = block;
}

// The 0FFh fill makes released memory recognisable: a released list header no
// longer carries its marker.
// A nil pointer goes to the heap unfilled, for the heap's own run-time error.
void HeapDosDealloc(Address& p, uint16_t size) {
  if (!IsNilAddress(p)) std::memset(p, kFill, size);
  platform::HeapFree(p, size);
  p = NilAddress();
}

bool started = false;

}  // namespace

void InitDosStorage() {
  if (started) return;
  started = true;
  StartReportError();
  StartTermination();
  StartVStorage();
  DosAvail = HeapDosAvail;
  DosAlloc = HeapDosAlloc;
  DosDealloc = HeapDosDealloc;
  platform::AddExitProc(RunTermProcs);
}
