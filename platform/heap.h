// The general heap: the one source of memory for the system's storage hooks.
//
// Blocks come from one reserved arena and are named by 32-bit offsets into it,
// so that the system's 32-bit references (storage handles, list nodes) hold
// them as they are; an offset converts to a host address by one addition, and a
// block never moves while it exists. Offsets are even, so the low word of a real
// offset is never FFFFh, the nil mark.
//
// The heap grants blocks of 1..65532 bytes and counts each against its capacity
// with the overhead a DOS heap has (a 2-byte size word, rounded up to an even
// size of at least 10 bytes), so that HeapAvail is exact for the next
// allocation: HeapAvail(n) is TRUE exactly when 1 <= n <= 65532 and the bytes
// in use plus max(10, n + 2 rounded up to even) fit the capacity (and the
// arena, 4 GiB reserved without backing, still has room, which only a
// capacity far above the default can exhaust). The capacity is a setting:
// 512 MiB by default, lowered by tests (SetHeapCapacity, or
// BOXSWEEP_HEAP_CAPACITY in bytes with an optional K, M or G, read at the
// first use) to reach every shortage path.
//
// Freed blocks are reused (exact size first, else cut from the smallest larger
// free block); a freed block of 16 KiB or more gives its inner pages back to
// the host. Under AddressSanitizer free blocks are poisoned.
#pragma once

#include <cstdint>

namespace platform {

// The largest block the heap grants.
constexpr uint16_t kLargestHeapBlock = 65532;

// Bytes the heap may hand out, counted with its overhead.
void SetHeapCapacity(uint32_t bytes);
uint32_t HeapCapacity();
// Bytes counted against the capacity by the blocks now allocated.
uint32_t HeapInUse();

// TRUE when an allocation of size bytes would succeed now.
bool HeapAvail(uint32_t size);
// A new block of size bytes (contents undefined), or nullptr when HeapAvail
// would have said FALSE.
void* HeapAlloc(uint16_t size);
// Returns a block; size is the size it was allocated with (the accounting uses
// the size recorded at allocation). Releasing a block that is free ends the
// program with "Runtime error: " and "Dispose of a free block" on standard
// error, an address that is no block with "Invalid pointer operation", both
// with exit code 204 (run_time_error.h).
void HeapFree(void* block, uint16_t size);

// The arena offset of a block's byte, and back.
uint32_t HeapOffset(const void* address);
void* HeapAddress(uint32_t offset);

}  // namespace platform
