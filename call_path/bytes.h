// Little-endian integers in byte buffers, the byte order of every binary form
// the record manager reads or writes (wire frames, position blocks, the Create
// and Stat layouts). Header only: the record-manager link uses it too.
//
// Each integer is moved with one copy of its width, which the compiler makes
// a single load or store: a field read out of the shared region is read once,
// whole, and a frame's head is encoded and decoded without a shift per byte.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace recmgr {

namespace bytes_detail {
inline uint16_t Swap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t Swap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t Swap(uint64_t v) { return __builtin_bswap64(v); }
template <typename T>
inline T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = Swap(v);
  return v;
}
template <typename T>
inline void Store(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = Swap(v);
  std::memcpy(p, &v, sizeof v);
}
}  // namespace bytes_detail

inline uint16_t GetU16(const uint8_t* p) { return bytes_detail::Load<uint16_t>(p); }
inline uint32_t GetU32(const uint8_t* p) { return bytes_detail::Load<uint32_t>(p); }
inline uint64_t GetU64(const uint8_t* p) { return bytes_detail::Load<uint64_t>(p); }
inline void PutU16(uint8_t* p, uint16_t v) { bytes_detail::Store(p, v); }
inline void PutU32(uint8_t* p, uint32_t v) { bytes_detail::Store(p, v); }
inline void PutU64(uint8_t* p, uint64_t v) { bytes_detail::Store(p, v); }

}  // namespace recmgr
