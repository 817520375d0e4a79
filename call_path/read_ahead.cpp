#include "call_path/read_ahead.h"

#include <cstdlib>
#include <cstring>

#include "call_path/bytes.h"
#include "call_path/codes.h"

namespace recmgr::ahead {

namespace {

// Where the fields of a request frame lie (call_path/protocol.h).
constexpr size_t kKindAt = 4;
constexpr size_t kOpAt = 8;
constexpr size_t kDataLengthAt = 12;
constexpr size_t kPositionAt = wire::kRequestHead;
constexpr size_t kBytesAt = kPositionAt + wire::kPositionSize;

bool ReadHead(const uint8_t* p, Head& head) {
  if (GetU32(p) != kMark) return false;
  head.seq = GetU32(p + 4);
  head.epoch = GetU32(p + 8);
  head.count = GetU16(p + 12);
  head.flags = GetU16(p + 14);
  head.bytes = GetU32(p + 16);
  return true;
}

}  // namespace

void PutHead(const Head& head, uint8_t* out) {
  PutU32(out, kMark);
  PutU32(out + 4, head.seq);
  PutU32(out + 8, head.epoch);
  PutU16(out + 12, head.count);
  PutU16(out + 14, head.flags);
  PutU32(out + 16, head.bytes);
}

bool StartsWalk(uint16_t op) {
  return op == kOpGetEqual || op == kOpGetNext || op == kOpGetGreater ||
         op == kOpGetGreaterOrEqual || op == kOpGetLess || op == kOpGetLessOrEqual ||
         op == kOpGetFirst || op == kOpGetLast;
}

wire::Request NextRequest(const wire::Request& request) {
  wire::Request next = request;
  next.op = kOpGetNext;
  next.position = nullptr;
  next.data = {};
  next.key = {};
  return next;
}

bool IsNextRequest(std::span<const uint8_t> frame, std::span<const uint8_t> next_frame,
                   const uint8_t* position) {
  if (frame.size() != next_frame.size() || frame.size() < kBytesAt) return false;
  const uint8_t* a = frame.data();
  const uint8_t* b = next_frame.data();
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

bool ClientBatch::Serve(std::span<const uint8_t> request, uint32_t epoch,
                        std::vector<uint8_t>& answer) {
  if (!active() || epoch != epoch_ || !IsNextRequest(request, request_, position_.data()))
    return false;
  auto [at, length] = entries_[next_++];
  answer.assign(bytes_.begin() + static_cast<ptrdiff_t>(at),
                bytes_.begin() + static_cast<ptrdiff_t>(at + length));
  std::memcpy(position_.data(), answer.data() + wire::kAnswerHead, wire::kPositionSize);
  return true;
}

bool ClientBatch::DeletesCurrent(std::span<const uint8_t> request) const {
  return active() && IsDeleteAt(request, position_.data());
}

void ClientBatch::Drop() {
  entries_.clear();
  next_ = 0;
}

void ClientBatch::Take(std::span<const uint8_t> request, std::span<const uint8_t> answer,
                       bool delete_current, const uint8_t* area, size_t area_size, uint32_t seq) {
  const bool goes_on = delete_current && active();
  if (!goes_on) Drop();
  wire::Answer a;
  Head head;
  // The head is copied once: the client's own stray writes into the area
  // could change it, but never between a check and a use.
  uint8_t copy[kHeadSize];
  bool found = answer.size() + kHeadSize <= area_size && wire::DecodeAnswer(answer, a) &&
               a.kind == wire::kKindCall && a.status == kStatusOk;
  if (found) std::memcpy(copy, area + answer.size(), kHeadSize);
  if (!found || !ReadHead(copy, head) || head.seq != seq) {
    Drop();
    return;
  }
  if (goes_on) {
    if (head.flags != kGoesOn || head.count != 0)
      Drop();
    else
      std::memcpy(position_.data(), a.position, wire::kPositionSize);
    return;
  }
  wire::Request r;
  if (head.flags != 0 || head.count == 0 || head.count > kMaxEntries || head.bytes > kMaxBytes ||
      head.bytes > area_size - answer.size() - kHeadSize || !wire::DecodeRequest(request, r) ||
      r.kind != wire::kKindCall || !StartsWalk(r.op))
    return;
  bytes_.assign(area + answer.size() + kHeadSize, area + answer.size() + kHeadSize + head.bytes);
  if (!Parse(head)) {
    Drop();
    return;
  }
  wire::EncodeRequest(NextRequest(r), request_);
  std::memcpy(position_.data(), a.position, wire::kPositionSize);
  epoch_ = head.epoch;
}

// Every answer of the batch must be a whole answer frame with status 0 of a
// call; a batch with any other bytes is not used at all.
bool ClientBatch::Parse(const Head& head) {
  size_t at = 0;
  for (uint16_t i = 0; i < head.count; ++i) {
    if (bytes_.size() - at < 4) return false;
    size_t length = 4 + static_cast<size_t>(GetU32(bytes_.data() + at));
    if (length > bytes_.size() - at) return false;
    wire::Answer a;
    if (!wire::DecodeAnswer(std::span(bytes_).subspan(at, length), a) ||
        a.kind != wire::kKindCall || a.status != kStatusOk)
      return false;
    entries_.emplace_back(at, length);
    at += length;
  }
  return at == bytes_.size();
}

}  // namespace recmgr::ahead
