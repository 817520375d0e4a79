#include "storage/vstorage.h"

#include <cstring>

#include "errors/report_error.h"
#include "errors/termination.h"
#include "platform/heap.h"
#include "text/strings.h"
#include "text/text_streams.h"

namespace {

// The largest block the hook table may ever describe, and the smallest size the
// halving search still asks about.
constexpr uint32_t kLargestSize = 65535;
constexpr uint32_t kSmallestAsked = 16;
// MaxAvail's search stops once the last granted and the last refused size lie
// this close together.
constexpr uint16_t kPrecision = 50;
constexpr uint16_t kMaxLocks = 4;

uint32_t SearchMaxAvail() { return LargestDosBlock(kPrecision); }

bool HandleAvail(uint16_t size) { return DosAvail(size); }

// On refusal h keeps whatever it held: the caller reports the shortage in its
// own words.
bool HandleAlloc(Handle& h, uint16_t size) {
  if (!DosAvail(size)) return false;
  Address p = NilAddress();
  DosAlloc(p, size);
  h = AddressHandle(p);
  return true;
}

void HandleDealloc(Handle h, uint16_t size) {
  Address p = HandleAddress(h);
  DosDealloc(p, size);
}

// The count is global, not per handle: callers only ever need the limit of four
// outstanding locks. On continue the address is delivered all the same.
Address HandleLock(Handle h) {
  ++LockCount;
  if (LockCount > kMaxLocks) ReportError(ConstStr("Danger. More than 4 handles locked"));
  return HandleAddress(h);
}

void HandleUnlock(Handle h) {
  if (LockCount == 0) {
    ReportError(ConstStr("Handle not locked"));
    return;
  }
  --LockCount;
}

void HandleGetBytes(Handle h, uint16_t offset, Address destination, uint16_t n) {
  std::memmove(destination, static_cast<const char*>(HandleAddress(h)) + offset, n);
}

void HandlePutBytes(Handle h, uint16_t offset, const void* source, uint16_t n) {
  std::memmove(static_cast<char*>(HandleAddress(h)) + offset, source, n);
}

// Blocks never move, so HandleAddress reaches the bytes without a lock.
bool HandleNeedsLock(Handle h) { return false; }
bool HandleUsesExpanded() { return false; }

// Reached only when something uses storage before InitDosStorage has bound the
// DOS hooks: a start-up order fault of the program, not of its input.
void UnboundDosAlloc(Address& p, uint16_t size) {
  WriteStr(1, "Please assign a DOS memory allocator to VStorage.DosAlloc (IMPORT Init...;).");
  Halt(0);
}

void UnboundDosDealloc(Address& p, uint16_t size) {
  WriteStr(1, "Please assign VStorage.DosDealloc.");
  Halt(0);
}

bool UnboundDosAvail(uint32_t size) {
  WriteStr(1, "Please assign VStorage.DosAvail (IMPORT Init...;).");
  Halt(0);
}

bool started = false;

}  // namespace

// Constant-initialised: see StartVStorage.
uint32_t (*MaxAvail)() = SearchMaxAvail;
bool (*Avail)(uint16_t size) = HandleAvail;
bool (*Alloc)(Handle& h, uint16_t size) = HandleAlloc;
void (*Dealloc)(Handle h, uint16_t size) = HandleDealloc;
Address (*Lock)(Handle h) = HandleLock;
void (*Unlock)(Handle h) = HandleUnlock;
void (*GetBytes)(Handle h, uint16_t offset, Address destination, uint16_t n) = HandleGetBytes;
void (*PutBytes)(Handle h, uint16_t offset, const void* source, uint16_t n) = HandlePutBytes;
bool (*NeedsLock)(Handle h) = HandleNeedsLock;
bool (*UsesExpanded)() = HandleUsesExpanded;
void (*DosAlloc)(Address& p, uint16_t size) = UnboundDosAlloc;
void (*DosDealloc)(Address& p, uint16_t size) = UnboundDosDealloc;
bool (*DosAvail)(uint32_t size) = UnboundDosAvail;

uint16_t LockCount = 0;

// Halving between the last size granted and the last refused. DosAvail may take
// more memory from DOS to answer, so a search can leave the heap larger.
uint32_t LargestDosBlock(uint16_t precision) {
  uint32_t hi = kLargestSize;
  uint32_t n = kLargestSize;
  uint32_t lo = 0;
  for (;;) {
    if (!DosAvail(n) && n > kSmallestAsked) {
      do {
        hi = n;
        n = lo + (hi - lo) / 2;
      } while (!DosAvail(n) && n > kSmallestAsked);
    }
    // A gap of one byte cannot be halved further, whatever the precision.
    uint32_t gap = hi - n;
    if (gap > precision && gap > 1 && n > kSmallestAsked) {
      lo = n;
      n = n + gap / 2;
      continue;
    }
    return n <= kSmallestAsked ? 0 : n;
  }
}

Address NilAddress() { return nullptr; }

bool IsNilAddress(const void* p) { return p == nullptr; }

void NilHandle(Handle& h) { h = kNilHandle; }

bool SameHandle(Handle a, Handle b) { return a == b; }

Address HandleAddress(Handle h) {
  if (IsNilHandle(h)) return NilAddress();
  return platform::HeapAddress(h);
}

Handle AddressHandle(const void* p) {
  if (IsNilAddress(p)) return kNilHandle;
  return platform::HeapOffset(p);
}

void StartVStorage() {
  if (started) return;
  started = true;
  StartReportError();
  StartTermination();
  StartTextStreams();
  // The hook table holds its start values from the beginning (the DOS-backed
  // handle level and the three placeholders), so that a use before any start
  // still meets a placeholder instead of a null pointer.
  LockCount = 0;
}
