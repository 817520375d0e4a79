// The read-ahead of a walk along a key path, over the shared region.
//
// A walk is a Get that finds a record (Get First, Get Equal, Get Greater …)
// followed by Get Next after Get Next from the position block of the answer
// before. The position block carries the whole cursor, so the server can work
// out the answers of the next Get Next calls of a walk as soon as it has
// answered the first: it runs them through the same session code, as the
// very request frames the client would send, and puts them into the answer
// area behind the answer, as a batch. The client then answers each of those
// requests itself, as long as
//   - the request is byte for byte the predicted one (only its data length
//     word may differ: no answer of the batch depends on it),
//   - the file has not been changed since through another connection (the
//     server raises the region's epoch word before it answers such a change),
//   - and no other request came in between, except a Delete of the record
//     just answered (the purge's Get → Delete → Get Next), which the server
//     confirms: Get Next after a Delete goes on from the deleted record's
//     place, and the records after it are the batch's.
// Any other request ends the batch on both ends. doc/recmgr-protocol.md tells
// why nothing a caller sees can change.
//
// Header and source shared by the client channel and the server's call
// handler: both build the predicted request with NextRequest, so that both
// compare the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "call_path/protocol.h"

namespace recmgr::ahead {

// At most so many answers, and so many bytes of answers, in one batch.
constexpr size_t kMaxEntries = 64;
constexpr size_t kMaxBytes = 64 * 1024;

// The head of a batch, right behind the answer frame in the answer area:
// mark, the answer number it belongs to, the epoch it was made at, the number
// of answers, flags, and the bytes of the answers that follow.
constexpr uint32_t kMark = 0x31414152;  // "RAA1"
constexpr size_t kHeadSize = 20;
// The answer to a Delete through the position of an answer of the batch: the
// batch goes on after that answer (no answers of its own).
constexpr uint16_t kGoesOn = 1;

struct Head {
  uint32_t seq = 0;
  uint32_t epoch = 0;
  uint16_t count = 0;
  uint16_t flags = 0;
  uint32_t bytes = 0;
};

void PutHead(const Head& head, uint8_t* out);

// TRUE when a call of op with status 0 starts (or goes on with) a walk: a Get
// of one record along a key path towards its end, without a lock bias.
bool StartsWalk(uint16_t op);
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

// The client's batch: copied out of the answer area when it comes, checked
// whole before any of it is used, and used from that private copy.
class ClientBatch {
 public:
  // TRUE with answer when request is the next request of the walk and the
  // batch holds its answer, made at epoch (the region's epoch word now).
  bool Serve(std::span<const uint8_t> request, uint32_t epoch, std::vector<uint8_t>& answer);
  // TRUE when request is a Delete through the position of the last answer of
  // the walk: the batch may go on after its answer.
  bool DeletesCurrent(std::span<const uint8_t> request) const;
  // After a real call of request, answered by answer (number seq): takes the
  // batch that area holds behind answer, or the word that the batch goes on
  // (delete: DeletesCurrent was TRUE). Anything else ends the batch.
  void Take(std::span<const uint8_t> request, std::span<const uint8_t> answer, bool delete_current,
            const uint8_t* area, size_t area_size, uint32_t seq);
  void Drop();
  bool active() const { return next_ < entries_.size(); }

 private:
  bool Parse(const Head& head);

  std::vector<uint8_t> bytes_;                      // the answers
  std::vector<std::pair<size_t, size_t>> entries_;  // offset and length of each
  size_t next_ = 0;
  std::vector<uint8_t> request_;  // the predicted request (its position is position_)
  std::array<uint8_t, wire::kPositionSize> position_{};
  uint32_t epoch_ = 0;
};

}  // namespace recmgr::ahead
