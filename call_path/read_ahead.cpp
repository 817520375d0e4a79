/*
 * Client side of the read-ahead, with the request tests it rests on. A successful walk call goes
 * through TakeHead, which reads the head behind the answer and stores the predicted Get Next, the
 * position and the epoch. Serve then answers matching requests from the batch area, moving
 * position, index and offset on together. Awaits tells a late answer from a finished batch, and
 * DeletesCurrent must be asked before the Delete's answer is taken.
 */
#include "call_path/read_ahead.h"

#include <cstdlib>
#include <cstring>

#include "call_path/bytes.h"
#include "call_path/codes.h"
#include "call_path/shared_region.h"

namespace recmgr::ahead {

namespace {

// Where the fields of a request frame lie (call_path/protocol.h).
constexpr size_t kDataLengthAt = 12;
constexpr size_t kPositionAt = wire::kRequestHead;
// 28 + 128 = 156, also the size of a request without buffer bytes or names.
constexpr size_t kBytesAt = kPositionAt + wire::kPositionSize;

bool ReadHead(const uint8_t* p, Head& head) {
  if (GetU32(p) != kMark) return false;
  head.seq = GetU32(p + 4);
  head.epoch = GetU32(p + 8);
  head.flags = GetU32(p + 12);
  return true;
}

}  // namespace

wire::Request NextRequest(const wire::Request& request) {
  wire::Request next = request;
  next.op = kOpGetNext;
  // Encoded as 128 zeros; IsNextRequest compares the position separately.
  next.position = nullptr;
  next.data = {};
  next.key = {};
  return next;
}

bool IsNextRequest(std::span<const uint8_t> frame, std::span<const uint8_t> next_frame,
                   const uint8_t* position) {
  // Equal sizes of at least 156 keep each compare below inside both frames.
  if (frame.size() != next_frame.size() || frame.size() < kBytesAt) return false;
  const uint8_t* a = frame.data();
  const uint8_t* b = next_frame.data();
  // Bytes 12 and 13, the data length, are skipped.
  return std::memcmp(a, b, kDataLengthAt) == 0 &&
         std::memcmp(a + kDataLengthAt + 2, b + kDataLengthAt + 2,
                     kPositionAt - kDataLengthAt - 2) == 0 &&
         std::memcmp(a + kPositionAt, position, wire::kPositionSize) == 0 &&
         std::memcmp(a + kBytesAt, b + kBytesAt, frame.size() - kBytesAt) == 0;
}

bool IsDeleteAt(std::span<const uint8_t> frame, const uint8_t* position) {
  return frame.size() >= kBytesAt && frame[kKindAt] == wire::kKindCall &&
         GetU16(frame.data() + kOpAt) == kOpDelete &&
         std::memcmp(frame.data() + kPositionAt, position, wire::kPositionSize) == 0;
}

bool Disabled() {
  const char* setting = std::getenv("RECMGR_READ_AHEAD");
  return setting != nullptr && std::strcmp(setting, "off") == 0;
}

bool ClientBatch::Serve(std::span<const uint8_t> request, uint32_t epoch, uint32_t published,
                        const uint8_t* area, size_t area_size, std::vector<uint8_t>& answer) {
  // Without the mask, 0x80000003 would count as far more than 3 answers. A miss here keeps the
  // batch, so Awaits can still be asked.
  if (!active_ || next_ >= (published & ~kDone) || epoch != epoch_ ||
      !IsNextRequest(request, request_, position_.data()))
    return false;
  // The answer is used only from the copy; one that runs past the area
  // does not decode.
  shm::CopyFrameOut(area + offset_, answer, area_size - offset_);
  wire::Answer a;
  if (!wire::DecodeAnswer(answer, a) || a.kind != wire::kKindCall || a.status != kStatusOk) {
    Drop();
    return false;
  }
  // The next request must carry the position this answer gave.
  std::memcpy(position_.data(), a.position, wire::kPositionSize);
  ++next_;
  offset_ += answer.size();
  return true;
}

bool ClientBatch::Awaits(std::span<const uint8_t> request, uint32_t published) const {
  // With the done bit clear, published is the plain count.
  return active_ && (published & kDone) == 0 && next_ >= published &&
         IsNextRequest(request, request_, position_.data());
}

bool ClientBatch::DeletesCurrent(std::span<const uint8_t> request) const {
  return active_ && IsDeleteAt(request, position_.data());
}

void ClientBatch::TakeHead(std::span<const uint8_t> request, std::span<const uint8_t> answer,
                           bool delete_current, const uint8_t* area, size_t area_size,
                           uint32_t seq) {
  // Read before Drop clears active_; after that, every early return leaves no batch.
  const bool goes_on = delete_current && active_;
  Drop();
  // Only the first call of a walk and a Delete of the record a batch stands
  // on can bring a batch.
  if (!goes_on && !CallStartsWalk(request)) return;
  wire::Answer a;
  Head head;
  // The head is copied once: the client's own stray writes into the area
  // could change it, but never between a check and a use.
  uint8_t copy[kHeadSize];
  // The size is compared first because the subtraction would wrap.
  if (answer.size() > area_size || area_size - answer.size() < kHeadSize ||
      !wire::DecodeAnswer(answer, a) || a.kind != wire::kKindCall || a.status != kStatusOk)
    return;
  std::memcpy(copy, area + answer.size(), kHeadSize);
  // A head left from another answer fails on seq. A new batch accepts any epoch, a continued one
  // only its own.
  if (!ReadHead(copy, head) || head.seq != seq || head.epoch != (goes_on ? epoch_ : head.epoch))
    return;
  if (goes_on) {
    // The index and offset stay, so serving resumes behind the deleted record.
    active_ = head.flags == kGoesOn;
  } else {
    wire::Request r;
    if (head.flags != kStarts || !wire::DecodeRequest(request, r) || r.kind != wire::kKindCall ||
        !StartsWalk(r.op))
      return;
    // Encoded into the batch's own buffer, since r only views the caller's frame.
    wire::EncodeRequest(NextRequest(r), request_);
    next_ = 0;
    offset_ = 0;
    epoch_ = head.epoch;
    active_ = true;
  }
  std::memcpy(position_.data(), a.position, wire::kPositionSize);
}

}  // namespace recmgr::ahead
