// The read-ahead of a walk along a key path, over the shared region.
//
// A walk is a Get that finds a record (Get First, Get Equal, Get Greater …)
// followed by Get Next after Get Next from the position block of the answer
// before. The position block carries the whole cursor, so once the server has
// answered the first Get it can work out the answers of the next Get Next
// calls of the walk: while it has nothing else to do (the client is busy with
// the records it has), it runs them through the same session code, as the
// very request frames the client would send, and puts them one by one into
// the region's batch area, raising the published word after each. The client
// then answers each of those requests itself, as long as
//   - the request is byte for byte the predicted one (only its data length
//     word may differ: no answer of the batch depends on it),
//   - its answer is published already, or comes within a short wait while
//     the server is still at the batch (else it asks the server, which
//     answers and starts over from there),
//   - the file has not been changed since through another connection (the
//     server raises the region's epoch word before it answers such a change),
//   - and no other request came in between, except a Delete of the record
//     just answered (the purge's Get → Delete → Get Next), which the server
//     confirms: Get Next after a Delete goes on from the deleted record's
//     place, and the records after it are the batch's.
// Any other request ends the batch on both ends. doc/recmgr-protocol.md tells
// why nothing a caller sees can change.
//
// Shared by the client channel and the server's call handler: both build the
// predicted request with NextRequest, so that both compare the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "call_path/bytes.h"
#include "call_path/codes.h"
#include "call_path/protocol.h"

namespace recmgr::ahead {

// At most so many answers in one batch (and no more than its area holds).
constexpr size_t kMaxEntries = 256;
// The published word: the number of answers in the batch area, and this bit
// once the server adds no more to them.
constexpr uint32_t kDone = 0x80000000u;

// The head behind every answer frame to a client that takes read-ahead, in
// the answer area: mark, the answer number it belongs to, the epoch, flags.
constexpr uint32_t kMark = 0x32414152;  // "RAA2"
constexpr size_t kHeadSize = 16;
// A batch starts from this answer: its answers will come into the batch
// area, from its start, as the published word says.
constexpr uint32_t kStarts = 1;
// The answer to a Delete through the position of an answer of the batch: the
// batch goes on after that answer.
constexpr uint32_t kGoesOn = 2;

struct Head {
  uint32_t seq = 0;
  uint32_t epoch = 0;
  uint32_t flags = 0;
};

inline void PutHead(const Head& head, uint8_t* out) {
  PutU32(out, kMark);
  PutU32(out + 4, head.seq);
  PutU32(out + 8, head.epoch);
  PutU32(out + 12, head.flags);
}

// TRUE when a call of op with status 0 starts (or goes on with) a walk: a Get
// of one record along a key path towards its end, without a lock bias.
constexpr bool StartsWalk(uint16_t op) {
  return op == kOpGetEqual || op == kOpGetNext || op == kOpGetGreater ||
         op == kOpGetGreaterOrEqual || op == kOpGetLess || op == kOpGetLessOrEqual ||
         op == kOpGetFirst || op == kOpGetLast;
}
// Where a request frame holds its kind and its op (call_path/protocol.h).
constexpr size_t kKindAt = 4;
constexpr size_t kOpAt = 8;
// TRUE when frame is a call whose op StartsWalk, read where the frame holds
// it (as DecodeRequest would).
inline bool CallStartsWalk(std::span<const uint8_t> frame) {
  return frame.size() >= wire::kRequestHead + wire::kPositionSize &&
         frame[kKindAt] == wire::kKindCall && StartsWalk(GetU16(frame.data() + kOpAt));
}
// The Get Next that follows request in its walk, without its position: the
// same call with op Get Next and no buffer bytes (a Get Next sends none).
wire::Request NextRequest(const wire::Request& request);
// TRUE when frame is the request next_frame (an encoded NextRequest) from
// position, whatever its data length word.
bool IsNextRequest(std::span<const uint8_t> frame, std::span<const uint8_t> next_frame,
                   const uint8_t* position);
// TRUE when frame is a Delete through position.
bool IsDeleteAt(std::span<const uint8_t> frame, const uint8_t* position);

// TRUE when RECMGR_READ_AHEAD=off asks this client not to take batches.
bool Disabled();

// The client's batch. Nothing of it is kept in the region: every answer is
// copied out of the batch area once it is published, checked whole, and used
// from that copy; a torn or garbled answer ends the batch.
class ClientBatch {
 public:
  // TRUE with answer when request is the next request of the walk and its
  // answer is among the first published of area (area_size bytes), made at
  // epoch (the region's epoch word now).
  bool Serve(std::span<const uint8_t> request, uint32_t epoch, uint32_t published,
             const uint8_t* area, size_t area_size, std::vector<uint8_t>& answer);
  // TRUE when request is the next request of the walk but its answer is not
  // in published yet, and the server may still add it.
  bool Awaits(std::span<const uint8_t> request, uint32_t published) const;
  // TRUE when request is a Delete through the position of the last answer of
  // the walk: the batch may go on after its answer.
  bool DeletesCurrent(std::span<const uint8_t> request) const;
  // After a real call of request, answered by answer (number seq): reads the
  // head that area (the answer area, area_size bytes) holds behind answer.
  // A batch starts from a walk's answer, or goes on after a Delete through
  // its position (delete_current: DeletesCurrent was TRUE); anything else
  // ends it.
  // Without a batch only the first call of a walk can bring one: the answer
  // to any other call is not looked into, and that is told here, inline, on
  // every call.
  void Take(std::span<const uint8_t> request, std::span<const uint8_t> answer, bool delete_current,
            const uint8_t* area, size_t area_size, uint32_t seq) {
    if (active_ || CallStartsWalk(request))
      TakeHead(request, answer, delete_current, area, area_size, seq);
  }
  void Drop() { active_ = false; }
  bool active() const { return active_; }

 private:
  void TakeHead(std::span<const uint8_t> request, std::span<const uint8_t> answer,
                bool delete_current, const uint8_t* area, size_t area_size, uint32_t seq);

  bool active_ = false;
  uint32_t next_ = 0;             // the next answer of the batch
  size_t offset_ = 0;             // where it starts in the batch area
  std::vector<uint8_t> request_;  // the predicted request (its position is position_)
  std::array<uint8_t, wire::kPositionSize> position_{};
  uint32_t epoch_ = 0;
};

}  // namespace recmgr::ahead
