#include "call_path/client_channel.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "call_path/local_socket.h"

namespace recmgr {

namespace {

// How long one sleep for an answer lasts before the client looks whether the
// server is still there.
constexpr long kSleepUs = 20000;

}  // namespace

bool ClientChannel::Open(const std::string& path, uint8_t hello_kind, uint8_t& al) {
  Close();
  fd_ = ConnectTo(path);
  if (fd_ < 0) return false;
  if (!PeerIsOwner(fd_) || !AskServer(fd_, hello_kind, al)) {
    Close();
    return false;
  }
  if (shm::SocketPathForced() || !shm::FutexesAvailable() || AskForRegion()) return true;
  // The server broke off instead of answering the offer: a new connection
  // without it.
  Close();
  fd_ = ConnectTo(path);
  if (fd_ < 0 || !PeerIsOwner(fd_) || !AskServer(fd_, hello_kind, al)) {
    Close();
    return false;
  }
  return true;
}

// FALSE when the connection broke; TRUE when it stays usable, with or without
// the region.
bool ClientChannel::AskForRegion() {
  wire::Request request;
  request.kind = wire::kKindSharedRegion;
  std::vector<uint8_t> frame;
  wire::EncodeRequest(request, frame);
  std::vector<int> fds;
  if (!SendAll(fd_, frame.data(), frame.size()) || !shm::ReceiveFrameWithFds(fd_, frame, fds, 3)) {
    for (int fd : fds) close(fd);
    return false;
  }
  wire::Answer answer;
  bool offered = wire::DecodeAnswer(frame, answer) && answer.kind == wire::kKindSharedRegion &&
                 answer.interface_id == wire::kInterfaceId && answer.al == 1 && fds.size() >= 2;
  if (offered && region_.Map(fds[0], fds.size() == 3 ? fds[2] : -1)) {
    event_fd_ = fds[1];
    fds.erase(fds.begin() + 1);
    // Answers read ahead are taken only where the server's end can be seen
    // without asking it.
    if (region_.batch_area() != nullptr && region_.has_mark() && !ahead::Disabled())
      region_.word(&shm::RegionState::read_ahead).store(1);
  }
  for (int fd : fds) close(fd);
  last_seq_ = 0;
  return true;
}

void ClientChannel::Close() {
  batch_.Drop();
  region_.Unmap();
  if (event_fd_ >= 0) close(event_fd_);
  if (fd_ >= 0) close(fd_);
  event_fd_ = fd_ = -1;
}

// The server never writes to the socket while the region carries the calls:
// an end of file, an error or any byte at all means it has gone.
bool ClientChannel::PeerGone() const {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) != 0;
}

ClientChannel::Outcome ClientChannel::Call(std::span<const uint8_t> request,
                                           std::vector<uint8_t>& answer) {
  if (fd_ < 0) return Outcome::kNotDelivered;
  if (region_.mapped()) return SharedCall(request, answer);
  if (!SendAll(fd_, request.data(), request.size())) return Outcome::kNotDelivered;
  return ReceiveFrame(fd_, answer) ? Outcome::kAnswered : Outcome::kBroken;
}

ClientChannel::Outcome ClientChannel::Call(std::span<const uint8_t> request, wire::Answer& answer,
                                           const wire::AnswerTarget& target, bool& decoded) {
  decoded = false;
  if (fd_ < 0) return Outcome::kNotDelivered;
  // Without a batch, only the first call of a walk can bring one: the
  // answer of any other call is decoded where it lies. The others are
  // taken whole, as the read-ahead looks into them.
  if (region_.mapped() && !batch_.active() && !ahead::CallStartsWalk(request) &&
      request.size() <= shm::kAreaSize) {
    uint32_t seq = 0;
    const Outcome outcome = SendAndWait(request, seq);
    if (outcome == Outcome::kAnswered)
      decoded = shm::DecodeAnswerFromArea(region_.answer_area(), answer, target);
    return outcome;
  }
  // A request encoded into the area for a call that is to take another
  // way (it cannot be: RequestArea asks what is asked here) travels from a
  // private copy, never from the area onto itself.
  if (request.data() == region_.request_area()) {
    const std::vector<uint8_t> own(request.begin(), request.end());
    return Call(own, answer, target, decoded);
  }
  const Outcome outcome = Call(request, frame_);
  if (outcome == Outcome::kAnswered) decoded = wire::DecodeAnswerInto(frame_, answer, target);
  return outcome;
}

ClientChannel::Outcome ClientChannel::SharedCall(std::span<const uint8_t> request,
                                                 std::vector<uint8_t>& answer) {
  if (request.size() > shm::kAreaSize) return Outcome::kNotDelivered;
  if (batch_.active() && ServeFromBatch(request, answer)) return Outcome::kAnswered;
  const bool delete_current = batch_.DeletesCurrent(request);
  if (!delete_current) batch_.Drop();
  uint32_t seq = 0;
  const Outcome outcome = SendAndWait(request, seq);
  if (outcome != Outcome::kAnswered) return outcome;
  shm::CopyFrameOut(region_.answer_area(), answer);
  batch_.Take(request, answer, delete_current, region_.answer_area(), shm::kAreaSize, seq);
  return Outcome::kAnswered;
}

ClientChannel::Outcome ClientChannel::SendAndWait(std::span<const uint8_t> request,
                                                  uint32_t& seq_out) {
  // A request encoded where it goes (RequestArea) is there already.
  if (request.data() != region_.request_area())
    std::memcpy(region_.request_area(), request.data(), request.size());
  const uint32_t seq = ++last_seq_;
  seq_out = seq;
  region_.word(&shm::RegionState::request_seq).store(seq);
  if (region_.word(&shm::RegionState::server_asleep).exchange(0) == 1) {
    uint64_t one = 1;
    if (write(event_fd_, &one, sizeof one) < 0) {
      // A full counter already wakes the server.
    }
  }
  auto answered = region_.word(&shm::RegionState::answer_seq);
  auto database = region_.word(&shm::RegionState::database_seq);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // A call that the server says waits on a database server is spun for by
  // that spin's own budget: its answer comes later than a call's on a file
  // here, but sooner than a sleep and a wake-up of both processes.
  // That spin also ends when the client lost its processor on the way: on a
  // machine with more work than processors a sleep then costs less, and it
  // pauses between its looks, for its answer takes tens of microseconds.
  // The spin on a call answered here only looks at the clock between its
  // looks at the answer: a pause on top would add its own length to the time
  // the answer waits to be seen.
  // spent: the spin's last look at the clock. An answer seen on the next
  // look at the word came within one round of it, and the spin's budget is
  // worked out from that instead of from one more look at the clock, which
  // would lie between the answer and the caller.
  long budget = spin_.budget_us(), last = 0, spent = 0;
  bool on_database = false, slept = false;
  while (answered.load(std::memory_order_acquire) != seq) {
    shm::PrefetchFrame(region_.answer_area());
    if (!on_database && database.load(std::memory_order_relaxed) == seq) {
      on_database = true;
      budget = std::max(budget, database_spin_.budget_us());
      last = MicrosecondsSince(start);
    }
    if (!on_database) {
      spent = MicrosecondsSince(start);
      if (spent >= budget) break;
      continue;
    }
    if (!shm::KeepSpinning(start, budget, last)) break;
    shm::CpuRelax();
  }
  while (answered.load(std::memory_order_acquire) != seq) {
    slept = true;
    region_.word(&shm::RegionState::client_asleep).store(1);
    uint32_t now = answered.load();
    if (now == seq) break;
    shm::FutexWait(&region_.state()->answer_seq, now, kSleepUs);
    if (answered.load(std::memory_order_acquire) == seq) break;
    if (PeerGone()) {
      batch_.Drop();
      bool taken = region_.word(&shm::RegionState::taken_seq).load() == seq;
      return taken ? Outcome::kBroken : Outcome::kNotDelivered;
    }
  }
  const bool database_call = on_database || database.load(std::memory_order_relaxed) == seq;
  const long waited = slept || database_call ? MicrosecondsSince(start) : spent;
  if (database_call)
    database_spin_.Waited(waited);
  else
    spin_.Waited(waited);
  return Outcome::kAnswered;
}

// An answer of the read-ahead that the server is still working out is
// waited for, up to twenty poll times (a round trip would cost more: the
// server first finishes that answer); the server says when it turns to
// another client instead. An epoch raised since the batch began means that
// another client changed the file: the acquire pairs with the server's raise
// before it answered that change, and the one of published with the
// server's after each answer it adds.
bool ClientChannel::ServeFromBatch(std::span<const uint8_t> request, std::vector<uint8_t>& answer) {
  auto published = region_.word(&shm::RegionState::published);
  uint32_t now = published.load(std::memory_order_acquire);
  if (batch_.Awaits(request, now)) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const long budget = 20 * PollMicroseconds();
    do {
      shm::CpuRelax();
      now = published.load(std::memory_order_acquire);
    } while (batch_.Awaits(request, now) && MicrosecondsSince(start) < budget);
  }
  // A server that died cannot raise the epoch: its end is looked at in the
  // region itself, after the answer was found, before it is used.
  if (!region_.ServerAlive()) {
    batch_.Drop();
    return false;
  }
  return batch_.Serve(request,
                      region_.word(&shm::RegionState::epoch).load(std::memory_order_acquire), now,
                      region_.batch_area(), shm::kBatchAreaSize, answer);
}

bool ClientChannel::AwaitServerGone(long timeout_ms) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool gone = false;
  uint8_t sink[256];
  while (fd_ >= 0 && !gone) {
    long left = timeout_ms - MicrosecondsSince(start) / 1000;
    if (left <= 0) break;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Whatever still comes is no answer of ours; the end of it is the news.
    ssize_t got = recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    gone = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
  }
  Close();
  return gone;
}

}  // namespace recmgr
