// The position block: what a client keeps between calls for one open file.
//
// The 128 bytes belong to the record manager; the client only carries them
// from call to call. They name the open file (this server run's mark and the
// file's handle) and hold the cursor: the key path, the current record and its
// place in the path, so that Get Next and Get Previous after a Delete go on
// from the deleted record's place. A place too long for the block stays with
// the server under the handle (see kPlaceKeptByServer). Layout in
// doc/recmgr-protocol.md.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace recmgr {

constexpr size_t kPositionBlockSize = 128;
constexpr size_t kMaxPlaceInBlock = 96;

struct Cursor {
  uint32_t instance = 0;     // the server run that made the block
  uint32_t handle = 0;       // the open file, within the connection that opened it
  int16_t key = -1;          // key path, -1 before the first positioning call
  bool has_place = false;    // a place in the path to step from
  bool has_current = false;  // the record at the place still exists for Update/Delete
  bool place_kept_by_server = false;
  int64_t id = 0;
  int64_t seq = 0;
  std::string place;  // empty when place_kept_by_server
};

// Writes cursor into block. A place longer than kMaxPlaceInBlock is left out
// and place_kept_by_server set in the block; the caller keeps that place.
void PackCursor(const Cursor& cursor, std::span<uint8_t, kPositionBlockSize> block);
// Reads a block. FALSE when it was not written by PackCursor (a fresh, zeroed
// block, or bytes changed by the client).
bool UnpackCursor(std::span<const uint8_t, kPositionBlockSize> block, Cursor& cursor);

}  // namespace recmgr
