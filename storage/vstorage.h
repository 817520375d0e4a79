// VStorage: the one interface through which every module obtains memory.
//
// Two levels, each a table of procedure variables so that another storage can
// be put in place at start-up without touching the callers:
//   * the DOS level (DosAvail, DosAlloc, DosDealloc): plain blocks addressed
//     directly (list headers and nodes, read buffers, temporary buffers);
//   * the handle level (Alloc, Lock, GetBytes, ...): blocks named by a Handle,
//     reached through Lock or copied in and out.
// StartVStorage sets the handle level to its DOS-backed form and the three DOS
// hooks to placeholders that stop the program; InitDosStorage (dos_storage.h),
// the last start-up step, binds them to the general heap. Nothing allocates
// before that.
//
// A Handle is the 32-bit heap offset of its block (offset word low, segment
// word high); nil has offset word FFFFh. Blocks hold at most 65535 bytes, the
// heap grants at most 65532, and a block never moves while it exists, so an
// address learnt through Lock stays valid after Unlock.
#pragma once

#include <cstdint>

using Handle = uint32_t;
using Address = void*;

constexpr Handle kNilHandle = 0x0000FFFF;

// The hook table, in its fixed order. Alloc leaves h as it was when the size is
// refused; Lock and Unlock count locks over all handles together and report a
// fifth outstanding lock and an Unlock without a lock. NeedsLock is FALSE:
// HandleAddress(h) reaches a block's bytes without a lock.
extern uint32_t (*MaxAvail)();
extern bool (*Avail)(uint16_t size);
extern bool (*Alloc)(Handle& h, uint16_t size);
extern void (*Dealloc)(Handle h, uint16_t size);
extern Address (*Lock)(Handle h);
extern void (*Unlock)(Handle h);
extern void (*GetBytes)(Handle h, uint16_t offset, Address destination, uint16_t n);
extern void (*PutBytes)(Handle h, uint16_t offset, const void* source, uint16_t n);
extern bool (*NeedsLock)(Handle h);
extern bool (*UsesExpanded)();
extern void (*DosAlloc)(Address& p, uint16_t size);
extern void (*DosDealloc)(Address& p, uint16_t size);
extern bool (*DosAvail)(uint32_t size);

// Locks outstanding over all handles together.
extern uint16_t LockCount;

// The nil DOS-level address: DosDealloc leaves it in the pointer variable.
Address NilAddress();
bool IsNilAddress(const void* p);

void NilHandle(Handle& h);
bool SameHandle(Handle a, Handle b);
inline bool IsNilHandle(Handle h) { return (h & 0xFFFF) == 0xFFFF; }

// The address of a block's first byte for a handle, and the handle of a block
// obtained from DosAlloc (the two levels share one heap).
Address HandleAddress(Handle h);
Handle AddressHandle(const void* p);

// The largest size DosAvail grants, found by halving to within precision bytes
// (never more than 65535); 0 when no size above 16 bytes is granted. MaxAvail
// in its standard form is LargestDosBlock(50).
uint32_t LargestDosBlock(uint16_t precision);

void StartVStorage();
