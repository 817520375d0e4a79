// The record manager's wire protocol: the frames a client and the server
// exchange over the Unix-domain socket.
//
// Every frame is a 32-bit little-endian length and that many bytes. A request
// carries what the 28-byte parameter block of a call carries (operation, key
// number, data length, position block, the bytes of the data and key buffers)
// together with the real capacities of the two buffers, and, for Open and
// Create, the file's host path and the caller's current directory. The answer
// carries the status, the new data length, the position block and the bytes to
// put back into the buffers, never more than the capacities. Two small frames
// stand for the multiplex interrupt's test and for the "vector points to a
// record manager" test. Every byte is in doc/recmgr-protocol.md.
//
// Header only, without system headers: the record-manager link of the
// platform layer builds and reads the same frames.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "call_path/bytes.h"
#include "call_path/codes.h"

namespace recmgr::wire {

// The interface identifier that every request and answer carries.
constexpr uint16_t kInterfaceId = 0x6176;

// Frame kinds (byte 4 of every frame).
constexpr uint8_t kKindCall = 'B';           // a record manager call
constexpr uint8_t kKindHello = 'H';          // is a record manager listening here?
constexpr uint8_t kKindMultiplexTest = 'M';  // AX = AB00h: the multi-user test
constexpr uint8_t kKindSharedRegion = 'S';   // may the calls go through shared memory?

// How a call came in (byte 5 of a request): the single-user interrupt, or the
// multiplex interrupt with AX = AB01h (asks for a process id) or AB02h (gives
// the process id in BX).
constexpr uint8_t kSingleUser = 0;
constexpr uint8_t kMultiplexFirst = 1;
constexpr uint8_t kMultiplexAgain = 2;

// The AL of an answer to the multi-user test from a multi-user server.
constexpr uint8_t kMultiUserMark = 'M';

constexpr size_t kPositionSize = 128;
constexpr size_t kRequestHead = 28;  // length word and fields before the position block
constexpr size_t kAnswerHead = 20;
constexpr size_t kMaxName = 4096;
// No frame is longer: both ends refuse a longer announced length.
constexpr size_t kMaxFrame = kRequestHead + kPositionSize + 0xFFFF + 0xFFFF + 2 * kMaxName;

struct Request {
  uint8_t kind = kKindCall;
  uint8_t multiplex = kSingleUser;
  uint16_t interface_id = kInterfaceId;
  uint16_t op = 0;
  int16_t key_number = 0;
  uint16_t data_length = 0;
  uint16_t data_capacity = 0;
  uint16_t key_capacity = 0;
  uint16_t process_id = 0;
  const uint8_t* position = nullptr;  // 128 bytes; nullptr sends zeros
  std::span<const uint8_t> data;
  std::span<const uint8_t> key;
  std::string_view name;
  std::string_view cwd;
};

struct Answer {
  uint8_t kind = kKindCall;
  uint8_t al = 0;  // the multiplex interrupt's AL: 0 done, else try again
  uint16_t interface_id = kInterfaceId;
  uint16_t status = 0;
  uint16_t data_length = 0;
  uint16_t process_id = 0;
  uint16_t flags = 0;                 // kStaysForOthers
  const uint8_t* position = nullptr;  // 128 bytes; nullptr sends zeros
  std::span<const uint8_t> data;
  std::span<const uint8_t> key;
};

// A flag of an answer to Stop: other clients still use the server, so it
// goes on serving them and ends when the last of them has gone.
constexpr uint16_t kStaysForOthers = 1;

// Which operations read the caller's key buffer (the value sought, or the file
// name) and which read its data buffer: the client sends those bytes only.
constexpr bool OpReadsKey(uint16_t op) {
  uint16_t base = BaseOp(op);
  return base == kOpOpen || base == kOpCreate ||
         (base >= kOpGetEqual && base <= kOpGetLessOrEqual && base != kOpGetNext &&
          base != kOpGetPrevious);
}
constexpr bool OpReadsData(uint16_t op) {
  uint16_t base = BaseOp(op);
  return base == kOpInsert || base == kOpUpdate || base == kOpCreate;
}

namespace detail {
// Each writes n bytes at out and returns the end of them. The frame is sized
// once, so that an encoding into a buffer of the last frame's size allocates
// and clears nothing.
inline uint8_t* Put(uint8_t* out, const void* p, size_t n) {
  if (n != 0) std::memcpy(out, p, n);
  return out + n;
}
inline uint8_t* PutPosition(uint8_t* out, const uint8_t* position) {
  if (position != nullptr)
    std::memcpy(out, position, kPositionSize);
  else
    std::memset(out, 0, kPositionSize);
  return out + kPositionSize;
}
}  // namespace detail

// The length of r's frame, length word included.
inline size_t RequestSize(const Request& r) {
  return kRequestHead + kPositionSize + r.data.size() + r.key.size() + r.name.size() + r.cwd.size();
}

// Writes the frame of r (RequestSize(r) bytes) at h: into a buffer, or
// straight into the shared region's request area.
inline void EncodeRequestAt(const Request& r, uint8_t* h) {
  PutU32(h, static_cast<uint32_t>(RequestSize(r) - 4));
  h[4] = r.kind;
  h[5] = r.multiplex;
  PutU16(h + 6, r.interface_id);
  PutU16(h + 8, r.op);
  PutU16(h + 10, static_cast<uint16_t>(r.key_number));
  PutU16(h + 12, r.data_length);
  PutU16(h + 14, r.data_capacity);
  PutU16(h + 16, r.key_capacity);
  PutU16(h + 18, r.process_id);
  PutU16(h + 20, static_cast<uint16_t>(r.data.size()));
  PutU16(h + 22, static_cast<uint16_t>(r.key.size()));
  PutU16(h + 24, static_cast<uint16_t>(r.name.size()));
  PutU16(h + 26, static_cast<uint16_t>(r.cwd.size()));
  uint8_t* p = detail::PutPosition(h + kRequestHead, r.position);
  p = detail::Put(p, r.data.data(), r.data.size());
  p = detail::Put(p, r.key.data(), r.key.size());
  p = detail::Put(p, r.name.data(), r.name.size());
  detail::Put(p, r.cwd.data(), r.cwd.size());
}

// Replaces out by the frame of r (length word included). Names longer than
// kMaxName are the caller's to refuse.
inline void EncodeRequest(const Request& r, std::vector<uint8_t>& out) {
  out.resize(RequestSize(r));
  EncodeRequestAt(r, out.data());
}

// Reads a request of size bytes (length word included) whose first
// kRequestHead + kPositionSize bytes are at head and the rest at bytes (the
// shared region's copy keeps them apart); the views point into those.
// FALSE when the frame is malformed. Every length is read once, from head,
// and checked before it is used.
inline bool DecodeRequestAt(const uint8_t* head, const uint8_t* bytes, size_t size, Request& r) {
  if (size < kRequestHead + kPositionSize) return false;
  const uint8_t* h = head;
  if (GetU32(h) != size - 4) return false;
  r.kind = h[4];
  r.multiplex = h[5];
  r.interface_id = GetU16(h + 6);
  r.op = GetU16(h + 8);
  r.key_number = static_cast<int16_t>(GetU16(h + 10));
  r.data_length = GetU16(h + 12);
  r.data_capacity = GetU16(h + 14);
  r.key_capacity = GetU16(h + 16);
  r.process_id = GetU16(h + 18);
  size_t nd = GetU16(h + 20), nk = GetU16(h + 22), nn = GetU16(h + 24), nc = GetU16(h + 26);
  if (size != kRequestHead + kPositionSize + nd + nk + nn + nc) return false;
  // A caller never sends more of a buffer than the buffer holds.
  if (nd > r.data_capacity || nk > r.key_capacity || nn > kMaxName || nc > kMaxName) return false;
  r.position = h + kRequestHead;
  const uint8_t* p = bytes;
  r.data = {p, nd};
  p += nd;
  r.key = {p, nk};
  p += nk;
  r.name = {reinterpret_cast<const char*>(p), nn};
  p += nn;
  r.cwd = {reinterpret_cast<const char*>(p), nc};
  return true;
}

// Reads a whole request frame (length word included); the views point into
// frame. FALSE when the frame is malformed.
inline bool DecodeRequest(std::span<const uint8_t> frame, Request& r) {
  if (frame.size() < kRequestHead + kPositionSize) return false;
  return DecodeRequestAt(frame.data(), frame.data() + kRequestHead + kPositionSize, frame.size(),
                         r);
}

// The length of a's frame, length word included.
inline size_t AnswerSize(const Answer& a) {
  return kAnswerHead + kPositionSize + a.data.size() + a.key.size();
}

// Writes the frame of a (AnswerSize(a) bytes) at h: into a buffer, or
// straight into the shared region's answer area.
inline void EncodeAnswerAt(const Answer& a, uint8_t* h) {
  PutU32(h, static_cast<uint32_t>(AnswerSize(a) - 4));
  h[4] = a.kind;
  h[5] = a.al;
  PutU16(h + 6, a.interface_id);
  PutU16(h + 8, a.status);
  PutU16(h + 10, a.data_length);
  PutU16(h + 12, static_cast<uint16_t>(a.data.size()));
  PutU16(h + 14, static_cast<uint16_t>(a.key.size()));
  PutU16(h + 16, a.process_id);
  PutU16(h + 18, a.flags);
  uint8_t* p = detail::PutPosition(h + kAnswerHead, a.position);
  p = detail::Put(p, a.data.data(), a.data.size());
  detail::Put(p, a.key.data(), a.key.size());
}

// Replaces out by the frame of a followed by tail bytes that the caller
// fills (the frame's length word leaves them out).
inline void EncodeAnswer(const Answer& a, std::vector<uint8_t>& out, size_t tail = 0) {
  out.resize(AnswerSize(a) + tail);
  EncodeAnswerAt(a, out.data());
}

namespace detail {
// The fields of an answer's head at h, all but its two lengths, which each
// decoding reads and checks in its own way.
inline void GetAnswerFields(const uint8_t* h, Answer& a) {
  a.kind = h[4];
  a.al = h[5];
  a.interface_id = GetU16(h + 6);
  a.status = GetU16(h + 8);
  a.data_length = GetU16(h + 10);
  a.process_id = GetU16(h + 16);
  a.flags = GetU16(h + 18);
}
}  // namespace detail

inline bool DecodeAnswer(std::span<const uint8_t> frame, Answer& a) {
  if (frame.size() < kAnswerHead + kPositionSize) return false;
  const uint8_t* h = frame.data();
  if (GetU32(h) != frame.size() - 4) return false;
  detail::GetAnswerFields(h, a);
  size_t nd = GetU16(h + 12), nk = GetU16(h + 14);
  if (frame.size() != kAnswerHead + kPositionSize + nd + nk) return false;
  a.position = h + kAnswerHead;
  a.data = {a.position + kPositionSize, nd};
  a.key = {a.position + kPositionSize + nd, nk};
  return true;
}

// Where a client puts the bytes of an answer: the caller's position block
// and buffers (nullptr: left alone), never more of a buffer than its
// capacity.
struct AnswerTarget {
  uint8_t* position = nullptr;
  uint8_t* data = nullptr;
  size_t data_capacity = 0;
  uint8_t* key = nullptr;
  size_t key_capacity = 0;
  int kind = -1;  // the kind of frame it must be (-1: any): another is malformed here
};

// Reads an answer of size bytes (length word included) whose first
// kAnswerHead bytes are at head (a private copy) and all of which are at
// whole, and puts its bytes into target at once: the fields into a (its
// position, data and key views left empty). Every length is read once, from
// head, and checked before it is used, and every byte of whole is read at
// most once, so that a frame in the shared region gives what a private copy
// of it would. FALSE when the frame is malformed or not of target's kind;
// target is then untouched.
inline bool DecodeAnswerInto(const uint8_t* head, const uint8_t* whole, size_t size, Answer& a,
                             const AnswerTarget& target) {
  constexpr size_t kBytesAt = kAnswerHead + kPositionSize;
  if (size < kBytesAt) return false;
  const uint8_t* h = head;
  const size_t nd = GetU16(h + 12), nk = GetU16(h + 14);
  if (GetU32(h) != size - 4 || size != kBytesAt + nd + nk ||
      (target.kind >= 0 && h[4] != target.kind))
    return false;
  detail::GetAnswerFields(h, a);
  a.position = nullptr;
  a.data = {};
  a.key = {};
  if (target.position != nullptr) std::memcpy(target.position, whole + kAnswerHead, kPositionSize);
  if (target.data != nullptr)
    detail::Put(target.data, whole + kBytesAt, std::min(nd, target.data_capacity));
  if (target.key != nullptr)
    detail::Put(target.key, whole + kBytesAt + nd, std::min(nk, target.key_capacity));
  return true;
}

inline bool DecodeAnswerInto(std::span<const uint8_t> frame, Answer& a,
                             const AnswerTarget& target) {
  if (frame.size() < kAnswerHead) return false;
  return DecodeAnswerInto(frame.data(), frame.data(), frame.size(), a, target);
}

}  // namespace recmgr::wire
