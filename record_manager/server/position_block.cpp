/*
 * Converts a cursor to and from its fixed 128-byte block; writer and reader share the same byte
 * offsets, so a field moved in one must move in the other.
 */
#include "record_manager/server/position_block.h"

#include <cstring>

#include "call_path/bytes.h"

namespace recmgr {

namespace {

constexpr uint8_t kMark[4] = {'R', 'M', 'P', 1};
constexpr uint8_t kFlagPlace = 1;
constexpr uint8_t kFlagCurrent = 2;
// Shares byte 15 with the place's length, which never exceeds 96, so the two cannot be confused.
constexpr uint8_t kPlaceKeptByServer = 0xFF;
// 32 + kMaxPlaceInBlock is exactly 128, so the longest place ends at the block's last byte.
constexpr size_t kPlaceOffset = 32;

}  // namespace

void PackCursor(const Cursor& cursor, std::span<uint8_t, kPositionBlockSize> block) {
  uint8_t* p = block.data();
  // Clears the bytes behind a short place too: equal cursors then give equal blocks, which
  // DeletedEntry compares whole.
  std::memset(p, 0, kPositionBlockSize);
  std::memcpy(p, kMark, sizeof kMark);
  PutU32(p + 4, cursor.instance);
  PutU32(p + 8, cursor.handle);
  // Key -1 is stored as 0xFFFF and comes back as -1 through the int16_t cast.
  PutU16(p + 12, static_cast<uint16_t>(cursor.key));
  p[14] = static_cast<uint8_t>((cursor.has_place ? kFlagPlace : 0) |
                               (cursor.has_current ? kFlagCurrent : 0));
  PutU64(p + 16, static_cast<uint64_t>(cursor.id));
  PutU64(p + 24, static_cast<uint64_t>(cursor.seq));
  if (cursor.place_kept_by_server || cursor.place.size() > kMaxPlaceInBlock) {
    p[15] = kPlaceKeptByServer;
  } else {
    p[15] = static_cast<uint8_t>(cursor.place.size());
    std::memcpy(p + kPlaceOffset, cursor.place.data(), cursor.place.size());
  }
}

bool UnpackCursor(std::span<const uint8_t, kPositionBlockSize> block, Cursor& cursor) {
  const uint8_t* p = block.data();
  cursor = Cursor{};
  if (std::memcmp(p, kMark, sizeof kMark) != 0) return false;
  // A length of 97 would make the assign below read past the block.
  if (p[15] != kPlaceKeptByServer && p[15] > kMaxPlaceInBlock) return false;
  cursor.instance = GetU32(p + 4);
  cursor.handle = GetU32(p + 8);
  cursor.key = static_cast<int16_t>(GetU16(p + 12));
  cursor.has_place = (p[14] & kFlagPlace) != 0;
  cursor.has_current = (p[14] & kFlagCurrent) != 0;
  cursor.id = static_cast<int64_t>(GetU64(p + 16));
  cursor.seq = static_cast<int64_t>(GetU64(p + 24));
  cursor.place_kept_by_server = p[15] == kPlaceKeptByServer;
  if (!cursor.place_kept_by_server)
    cursor.place.assign(reinterpret_cast<const char*>(p + kPlaceOffset), p[15]);
  return true;
}

}  // namespace recmgr
