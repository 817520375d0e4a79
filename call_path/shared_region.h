// The shared-memory call path: a region that one client and the server map,
// through which requests and answers travel instead of the socket.
//
// After the socket handshake the server makes the region (memfd_create, so
// nothing appears in the file system, sealed against shrinking and growing so
// that the client cannot pull pages from under the server) and an eventfd, and
// passes both over the socket; only the two peers ever hold them. The socket
// stays open: a peer that dies closes it, and that is how the other end learns
// of it.
//
// The region holds one request area and one answer area, each big enough for
// the longest frame, and a few words of state on cache lines of their own:
//
//   request_seq    the client raises it once a request is in the request area
//   taken_seq      the server sets it to request_seq once it has copied the
//                  request out (so a client whose server died knows whether
//                  the call reached it)
//   server_asleep  1 while the server may be asleep in epoll: the client then
//                  clears it and writes the eventfd
//   answer_seq     the server sets it to the request's number once the answer
//                  is in the answer area; the client's futex word
//   client_asleep  1 while the client sleeps on answer_seq: the server then
//                  clears it and wakes the futex
//   database_seq   the server sets it to the request's number while that
//                  request waits on a database server (PostgreSQL): the
//                  client then spins longer before it sleeps
//   epoch          raised by the server before it answers a change that
//                  another connection made to the file of this client's
//                  read-ahead (call_path/read_ahead.h)
//   published      the answers of the read-ahead in the batch area so far
//   read_ahead     1 when the client takes read-ahead batches; a client that
//                  does not know them leaves it 0 and never gets one
//
// Beside the region the server passes a mark of its own: one page with a
// process-shared robust mutex that the server holds while it serves the
// region (see ServerAlive). The client maps it read-only (it is sealed
// against writable mappings once the server has locked it), so no client
// can touch the mutex, whose links the server's threads library and the
// system follow.
//
// Both ends spin a short, adaptive while before they sleep (waking a sleeping
// process costs far more than the call), and every sleep is timed, so that a
// lost wake-up costs at most one period and a dead peer is noticed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "call_path/bytes.h"
#include "call_path/local_socket.h"
#include "call_path/protocol.h"

namespace recmgr::shm {

// Each area holds the longest frame, length word included.
constexpr size_t kAreaSize = (wire::kMaxFrame + 4 + 4095) / 4096 * 4096;
constexpr size_t kRequestArea = 4096;
constexpr size_t kAnswerArea = kRequestArea + kAreaSize;
// The read-ahead's answers (call_path/read_ahead.h), behind the answer area: a
// region of a server that has none ends there.
constexpr size_t kBatchArea = kAnswerArea + kAreaSize;
constexpr size_t kBatchAreaSize = 64 * 1024;
constexpr size_t kRegionSize = kBatchArea + kBatchAreaSize;

// The state words, each group on its own cache line so that the two ends do
// not take the line from each other while they spin.
struct RegionState {
  alignas(64) uint32_t request_seq;
  uint32_t server_asleep;
  alignas(64) uint32_t answer_seq;
  uint32_t client_asleep;
  // On the answer's line, which the spinning client reads anyway.
  uint32_t database_seq;
  // Written by the server on every call and read by the client only when the
  // server has gone: on a line of its own, so that it never travels.
  alignas(64) uint32_t taken_seq;
  // Written by the server while it reads ahead and when another client
  // changes a file, read by the client on every call it answers itself.
  alignas(64) uint32_t epoch;
  uint32_t published;
  uint32_t read_ahead;
};
static_assert(sizeof(RegionState) <= kRequestArea);

// A mapped region (either end), unmapped at the end.
class Region {
 public:
  Region() = default;
  ~Region();
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  // The server's side: makes a sealed memfd region and maps it, and its mark.
  // FALSE when the system has no memfd_create or sealing (the socket path
  // stays). fd receives the memfd and mark_fd that of the mark (-1 where the
  // system cannot seal a file against writable mappings) for passing to the
  // client; the caller closes them.
  bool Create(int& fd, int& mark_fd);
  // The client's side: maps the region of fd, which must be sealed against
  // shrinking and at least kBatchArea long (a region without a batch area
  // is mapped without), and the mark of mark_fd (-1: none), which must be
  // sealed against writing. FALSE when the region cannot be mapped; a mark
  // that cannot is left out.
  bool Map(int fd, int mark_fd);
  // Memory of the same layout that only this process sees (the fuzzer's).
  bool MapPrivate();
  void Unmap();
  bool mapped() const { return base_ != nullptr; }

  std::atomic_ref<uint32_t> word(uint32_t RegionState::*member) {
    return std::atomic_ref<uint32_t>(state()->*member);
  }
  RegionState* state() { return reinterpret_cast<RegionState*>(base_); }
  uint8_t* request_area() { return base_ + kRequestArea; }
  uint8_t* answer_area() { return base_ + kAnswerArea; }
  // nullptr when the region has no batch area.
  uint8_t* batch_area() { return size_ == kRegionSize ? base_ + kBatchArea : nullptr; }
  // The client's side: FALSE once the server that made the region has died
  // or let go of it (then for good), and where there is no mark.
  bool ServerAlive();
  bool has_mark() const { return mark_ != nullptr; }

 private:
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
  uint8_t* mark_ = nullptr;  // the page of the mark, writable on the server's side only
  bool holds_mark_ = false;  // the server's side holds the mark's mutex
  bool server_gone_ = false;
};

// Copies the frame that area holds into out, private to this process, taking
// the length word once and never more than the area: what the peer writes
// into the area afterwards cannot change what out holds, and every length is
// checked on out alone. An area too short for a length word gives nothing.
void CopyFrameOut(const uint8_t* area, std::vector<uint8_t>& out, size_t area_size = kAreaSize);
// How much of an area CopyFrameOut takes before it reads the length word: the
// cache lines of the shortest request and answer frames (a read-ahead head
// included).
constexpr size_t kFirstCopy = 192;

// (Below: the futex of a sleeping end.)
void FutexWake(uint32_t* word);

// The server's side of a call. TakeRequest: TRUE with the request copied into
// copy when the client has put in a new one since served (then updated and
// told to the client). PutAnswer: answer into the region as the answer to
// request seq, waking the client if it sleeps. ArmWakeUp, before the server
// stops looking at the region: from now on the client writes the eventfd for
// its next request; TRUE when one came in meanwhile, to be taken at once.
bool TakeRequest(Region& region, uint32_t& served, std::vector<uint8_t>& copy);
void PutAnswer(Region& region, uint32_t seq, std::span<const uint8_t> answer);
bool ArmWakeUp(Region& region, uint32_t served);

// A request taken out of the region and decoded there, without a copy of
// the whole frame first: its first lines are copied in one go (a request
// without buffer bytes lies in them whole), every length is read from that
// copy, once, and only a frame longer than those lines has the rest of its
// bytes copied, once, beside them. Nothing the peer writes into the area
// afterwards can change what the copy holds.
struct RequestCopy {
  alignas(64) uint8_t first[kFirstCopy];
  std::vector<uint8_t> rest;  // the frame's bytes after its position block, when beyond first
  size_t size = 0;            // the frame's length by its length word, never more than the area
};
// As TakeRequest, into copy; Decode gives the request (views into copy),
// FALSE when it is malformed.
bool TakeRequest(Region& region, uint32_t& served, RequestCopy& copy);
// Inline, as the rest of a call's way on both ends: each is a handful of
// instructions that a call between libraries would double.
inline bool DecodeTakenRequest(const RequestCopy& copy, wire::Request& request) {
  constexpr size_t kBytesAt = wire::kRequestHead + wire::kPositionSize;
  static_assert(kFirstCopy >= kBytesAt);
  // A frame longer than the first lines has its bytes in rest, as taken
  // with it; a shorter one in first.
  if (copy.size > kFirstCopy && copy.rest.size() != copy.size - kBytesAt) return false;
  const uint8_t* bytes = copy.size > kFirstCopy ? copy.rest.data() : copy.first + kBytesAt;
  return wire::DecodeRequestAt(copy.first, bytes, copy.size, request);
}

// The second half of PutAnswer, for an answer encoded straight into the
// answer area: tells the client that the answer to request seq is there.
inline void AnswerReady(Region& region, uint32_t seq) {
  region.word(&RegionState::answer_seq).store(seq);
  if (region.word(&RegionState::client_asleep).exchange(0) == 1)
    FutexWake(&region.state()->answer_seq);
}

// The client's side: decodes the answer that area holds straight into
// target (wire::DecodeAnswerInto), reading its head in one copy and every
// length from that copy, once. FALSE when it is malformed.
inline bool DecodeAnswerFromArea(const uint8_t* area, wire::Answer& answer,
                                 const wire::AnswerTarget& target, size_t area_size = kAreaSize) {
  // The head is copied once, and every length read from the copy; the
  // position block and the bytes go from the area to the caller's buffers
  // in one copy each, their lines asked for already while the client spun.
  if (area_size < wire::kAnswerHead) return false;
  uint8_t head[wire::kAnswerHead];
  std::memcpy(head, area, sizeof head);
  const size_t size = 4 + static_cast<size_t>(GetU32(head));
  if (size > area_size) return false;
  return wire::DecodeAnswerInto(head, area, size, answer, target);
}

// While an end spins on the word that says a frame is in area, it asks for
// the lines of the shortest frame as well, in every round: the peer writes
// them just before it raises the word, so that they come in together with
// the word instead of being fetched from the other processor only once the
// word has been seen. A hint only: what is copied out is read after the
// word, as always.
inline void PrefetchFrame(const uint8_t* area) {
  for (size_t at = 0; at < kFirstCopy; at += 64) __builtin_prefetch(area + at);
}

// One round of a spin: tells the processor that this is a wait loop.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// TRUE when futexes work here (FALSE on a kernel without them).
bool FutexesAvailable();
// Sleeps while *word is expected, for at most timeout_us microseconds (a
// shared futex: the word lives in the shared region).
void FutexWait(uint32_t* word, uint32_t expected, long timeout_us);
void FutexWake(uint32_t* word);

// TRUE when RECMGR_CALL_PATH asks for the socket path on this end.
bool SocketPathForced();

// A spin budget that follows how long the waits turn out: while the peer
// answers within the longest spin, an end spins that long before it sleeps;
// each wait that outlasts it halves the budget, so that an end whose peer is
// slow (a long call, a machine short of processors) soon sleeps at once, and
// one short wait brings the spin back.
class AdaptiveSpin {
 public:
  AdaptiveSpin();
  explicit AdaptiveSpin(long max_us) : max_us_(max_us), budget_us_(max_us) {}
  long budget_us() const { return budget_us_; }
  // A wait that ended after waited_us microseconds.
  void Waited(long waited_us) { budget_us_ = waited_us < max_us_ ? max_us_ : budget_us_ / 2; }

 private:
  long max_us_;
  long budget_us_;
};

// How long an end spins at most on an answer that a database server works
// out (PostgreSQL: a statement and its commit take tens of microseconds, a
// sleep and a wake-up of each process on the way as much again): twenty
// poll times, where the machine has processors for the client, the record
// manager and the database server's backend to run at once; none elsewhere,
// where spinning would take the processor from the backend that works out
// the answer.
long DatabaseSpinMicroseconds();

// One round of a spin on an answer of the database that began at start:
// FALSE once budget_us are spent, or when the spinning end lost its
// processor since the last round (last_us, updated): the machine has more
// work than processors, and the spin would take one from the processes that
// work out the answer.
constexpr long kLostProcessorUs = 20;
inline bool KeepSpinning(const timespec& start, long budget_us, long& last_us) {
  const long now = MicrosecondsSince(start);
  const bool lost = now - last_us > kLostProcessorUs;
  last_us = now;
  return now < budget_us && !lost;
}

// The call the server is serving now, told to its client while the engine
// waits on a database server for it: the server names the client's word and
// the call's number before the call (nullptr after it), the engine says when
// it waits. One thread serves all calls.
void ServeCallOf(uint32_t* database_seq, uint32_t seq);
void WaitingOnDatabase();

// Ancillary data: sends frame over socket fd with fds attached, or receives
// one whole frame and up to max_fds descriptors (more are closed). FALSE
// when the connection failed; received descriptors are close-on-exec.
bool SendFrameWithFds(int fd, std::span<const uint8_t> frame, std::span<const int> fds);
bool ReceiveFrameWithFds(int fd, std::vector<uint8_t>& frame, std::vector<int>& fds,
                         size_t max_fds);

}  // namespace recmgr::shm
