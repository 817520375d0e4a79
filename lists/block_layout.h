// The layout of a block as the list conversions read and write it, shared by
// BlockToList, HandleToList and ListToBlock; internal to GenList.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "storage/vstorage.h"
#include "text/strings.h"

namespace genlist {

struct Layout {
  const char* a;
  uint16_t lenA;
  const char* b;
  uint16_t lenB;
  uint16_t recordSize;
  int16_t kind;
  bool typed;      // every element carries its own kind
  bool twoDelims;  // the serialised list form (A differs from B)
};

// Kinds -536..-1 (65000 and above as unsigned) make a block untyped.
inline bool UntypedKind(int16_t kind) { return static_cast<uint16_t>(kind) >= 65000; }

inline Layout MakeLayout(ConstStr a, ConstStr b, uint16_t recordSize, int16_t kind) {
  Layout l{a.data(), Length(a), b.data(), Length(b), recordSize, kind, false, false};
  l.twoDelims = recordSize == 0 && !EqualStr(a, b);
  l.typed = recordSize == 0 && !UntypedKind(kind);
  return l;
}

// A view of a block's bytes; every position is checked against its size.
struct BlockView {
  uint8_t* bytes;
  uint32_t size;

  bool At(uint32_t p, const char* pattern, uint16_t n) const {
    return n > 0 && p <= size && size - p >= n && std::memcmp(bytes + p, pattern, n) == 0;
  }
  // The next occurrence at or after p, or size when there is none.
  uint32_t Find(uint32_t p, const char* pattern, uint16_t n) const {
    if (p >= size) return size;
    return p + FindBlock(pattern, n, bytes + p, static_cast<uint16_t>(size - p));
  }
  // The position just past the next occurrence, or size.
  uint32_t Past(uint32_t p, const char* pattern, uint16_t n) const {
    const uint32_t at = Find(p, pattern, n);
    return at >= size ? size : std::min(size, at + n);
  }
  int16_t KindAt(uint32_t p) const { return static_cast<int16_t>(bytes[p] | (bytes[p + 1] << 8)); }
};

// The bytes of a block handed to a conversion, locked when the storage needs
// it; Release ends that lock.
inline uint8_t* BlockBytes(Handle block) {
  return static_cast<uint8_t*>(NeedsLock(block) ? Lock(block) : HandleAddress(block));
}
inline void ReleaseBlockBytes(Handle block) {
  if (NeedsLock(block)) Unlock(block);
}

}  // namespace genlist
