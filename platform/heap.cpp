#include "platform/heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/run_time_error.h"
#include "platform/settings.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BOXSWEEP_HEAP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BOXSWEEP_HEAP_ASAN 1
#endif
#ifdef BOXSWEEP_HEAP_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace platform {
namespace {

// The arena: reserved once, never moved, so that offsets and addresses stay
// valid. Its first 64 KiB are never mapped for use, so that an address made
// from a nil reference (offset FFFFh) or offset 0 faults at once.
constexpr uint64_t kReserveSizes[] = {uint64_t{1} << 32, uint64_t{1} << 30, uint64_t{1} << 28};
constexpr uint32_t kGuard = 0x10000;
constexpr uint32_t kDefaultCapacity = 512u << 20;

// Each block has a 16-byte header before its bytes; the bytes are 16-aligned,
// so every offset the heap hands out is even and its low word never FFFFh.
constexpr uint32_t kHeader = 16;
constexpr uint32_t kGrain = 16;
constexpr uint32_t kClasses = 65536 / kGrain + 1;  // class = span / kGrain
constexpr uint32_t kLive = 0x4556494C;             // "LIVE"
constexpr uint32_t kFree = 0x45455246;             // "FREE"
constexpr uint32_t kNoBlock = 0;
// Free blocks with at least this many bytes give their inner pages back.
constexpr uint32_t kReleaseSpan = 16384;

struct Header {
  uint32_t tag;
  uint16_t size;  // as allocated, for the accounting at release
  uint16_t unused;
  uint32_t span;  // the block's bytes after the header, a multiple of kGrain
  uint32_t next;  // the next free block of the class (offset of its header)
};
static_assert(sizeof(Header) == kHeader);

struct Arena {
  char* base = nullptr;
  uint64_t size = 0;
  uint64_t top = kGuard;  // where the next fresh block's header goes
  uint32_t capacity = kDefaultCapacity;
  uint32_t in_use = 0;
  uint32_t free_head[kClasses] = {};
  uint64_t nonempty[(kClasses + 63) / 64] = {};  // classes with a free block
};

Arena arena;

uint32_t Cost(uint32_t n) {
  uint32_t even = (n + 2 + 1) & ~uint32_t{1};
  return even < 10 ? 10 : even;
}

uint32_t SpanOf(uint32_t n) { return (n + kGrain - 1) / kGrain * kGrain; }

Header* At(uint64_t header_offset) { return reinterpret_cast<Header*>(arena.base + header_offset); }

// A byte count with an optional K, M or G (1024-based).
bool ParseBytes(const char* text, uint32_t& bytes) {
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *text == '-') return false;
  unsigned long long unit = 1;
  if (*end == 'K' || *end == 'k') unit = 1ull << 10;
  if (*end == 'M' || *end == 'm') unit = 1ull << 20;
  if (*end == 'G' || *end == 'g') unit = 1ull << 30;
  if (unit != 1) ++end;
  if (*end != '\0' || value > UINT32_MAX / unit) return false;
  bytes = static_cast<uint32_t>(value * unit);
  return true;
}

void Init() {
  if (arena.base != nullptr) return;
  for (uint64_t size : kReserveSizes) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) {
      arena.base = static_cast<char*>(p);
      arena.size = size;
      break;
    }
  }
  if (arena.base == nullptr) RunTimeError(kOutOfStorageCode, "Out of storage");
  mprotect(arena.base, kGuard, PROT_NONE);
  if (const char* text = Setting("BOXSWEEP_HEAP_CAPACITY")) {
    if (!ParseBytes(text, arena.capacity)) BadSetting("BOXSWEEP_HEAP_CAPACITY", text);
  }
}

void MarkClass(uint32_t cls, bool nonempty) {
  uint64_t bit = uint64_t{1} << (cls % 64);
  if (nonempty) {
    arena.nonempty[cls / 64] |= bit;
  } else {
    arena.nonempty[cls / 64] &= ~bit;
  }
}

void PushFree(uint32_t header_offset) {
  Header* h = At(header_offset);
  uint32_t cls = h->span / kGrain;
  h->tag = kFree;
  h->next = arena.free_head[cls];
  arena.free_head[cls] = header_offset;
  MarkClass(cls, true);
}

uint32_t PopFree(uint32_t cls) {
  uint32_t offset = arena.free_head[cls];
  arena.free_head[cls] = At(offset)->next;
  if (arena.free_head[cls] == kNoBlock) MarkClass(cls, false);
  return offset;
}

// The smallest class from cls up that holds a free block; 0 when none does.
uint32_t FreeClassFrom(uint32_t cls) {
  uint32_t word = cls / 64;
  uint64_t bits = arena.nonempty[word] & (~uint64_t{0} << (cls % 64));
  for (;;) {
    if (bits != 0) return word * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
    if (++word == sizeof(arena.nonempty) / sizeof(arena.nonempty[0])) return 0;
    bits = arena.nonempty[word];
  }
}

bool FreshRoom(uint32_t span) { return arena.top + kHeader + span <= arena.size; }

bool CanGrant(uint32_t size) {
  if (size < 1 || size > kLargestHeapBlock) return false;
  if (static_cast<uint64_t>(arena.in_use) + Cost(size) > arena.capacity) return false;
  uint32_t span = SpanOf(size);
  return FreeClassFrom(span / kGrain) != 0 || FreshRoom(span);
}

}  // namespace

void SetHeapCapacity(uint32_t bytes) {
  Init();
  arena.capacity = bytes;
}

uint32_t HeapCapacity() {
  Init();
  return arena.capacity;
}

uint32_t HeapInUse() {
  Init();
  return arena.in_use;
}

bool HeapAvail(uint32_t size) {
  Init();
  return CanGrant(size);
}

void* HeapAlloc(uint16_t size) {
  Init();
  if (!CanGrant(size)) return nullptr;
  uint32_t span = SpanOf(size);
  uint32_t offset;
  if (arena.free_head[span / kGrain] != kNoBlock) {
    offset = PopFree(span / kGrain);
  } else if (uint32_t cls = FreeClassFrom(span / kGrain); cls != 0) {
    // A larger free block: the part beyond this block becomes a free block of
    // its own when it can hold a header and one grain.
    offset = PopFree(cls);
    Header* h = At(offset);
    uint32_t rest = h->span - span;
    if (rest >= kHeader + kGrain) {
      uint32_t rest_offset = offset + kHeader + span;
      UNPOISON(At(rest_offset), kHeader);
      Header* r = At(rest_offset);
      r->span = rest - kHeader;
      r->size = 0;
      r->unused = 0;
      PushFree(rest_offset);
      h->span = span;
    }
  } else {
    offset = static_cast<uint32_t>(arena.top);
    arena.top += kHeader + span;
    At(offset)->span = span;
  }
  Header* h = At(offset);
  h->tag = kLive;
  h->size = size;
  h->unused = 0;
  h->next = kNoBlock;
  arena.in_use += Cost(size);
  char* block = arena.base + offset + kHeader;
  UNPOISON(block, h->span);
  return block;
}

void HeapFree(void* block, uint16_t size) {
  Init();
  char* p = static_cast<char*>(block);
  uint64_t offset = static_cast<uint64_t>(p - arena.base);
  if (p < arena.base + kGuard + kHeader || offset >= arena.top || offset % kGrain != 0) {
    RunTimeError(kInvalidDisposeCode, "Invalid pointer operation");
  }
  uint32_t header_offset = static_cast<uint32_t>(offset - kHeader);
  Header* h = At(header_offset);
  if (h->tag == kFree) RunTimeError(kInvalidDisposeCode, "Dispose of a free block");
  if (h->tag != kLive) RunTimeError(kInvalidDisposeCode, "Invalid pointer operation");
  // The size recorded at allocation keeps the accounting exact even if the
  // caller names another.
  (void)size;
  arena.in_use -= Cost(h->size);
  if (h->span >= kReleaseSpan) {
    // Give the block's whole inner pages back to the host; they come back as
    // zero pages when the block is used again.
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    uintptr_t to = (reinterpret_cast<uintptr_t>(p) + h->span) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
  PushFree(header_offset);
  POISON(p, h->span);
}

uint32_t HeapOffset(const void* address) {
  Init();
  return static_cast<uint32_t>(static_cast<const char*>(address) - arena.base);
}

void* HeapAddress(uint32_t offset) {
  Init();
  return arena.base + offset;
}

}  // namespace platform
