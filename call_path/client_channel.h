// A client's connection to the record manager, over whichever path the two
// ends have: the shared region when the server offers one after the
// handshake, the socket otherwise (a system without memfd_create or futexes,
// a server that declines, or RECMGR_CALL_PATH=socket on either end).
//
// A call is one request frame and its answer frame, exactly as over the
// socket; only the way the bytes travel differs. Over the region the channel
// takes the server's read-ahead of a walk (call_path/read_ahead.h) and answers
// the walk's next Get Next calls from it, with the bytes the server would
// send (RECMGR_READ_AHEAD=off: it does not). The record-manager link of
// the platform layer, the recmgr command and the tests all call through it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "call_path/read_ahead.h"
#include "call_path/shared_region.h"

namespace recmgr {

class ClientChannel {
 public:
  enum class Outcome {
    kAnswered,      // the answer frame is in answer
    kNotDelivered,  // no server took the request (it may be sent elsewhere)
    kBroken,        // the connection broke after the server had the request
  };

  ClientChannel() = default;
  ~ClientChannel() { Close(); }
  ClientChannel(const ClientChannel&) = delete;
  ClientChannel& operator=(const ClientChannel&) = delete;

  // Connects to the server at path, checks that it runs as this user and asks
  // it hello_kind (wire::kKindHello or wire::kKindMultiplexTest); then takes
  // the shared region if the server offers one. TRUE with the answer's AL.
  bool Open(const std::string& path, uint8_t hello_kind, uint8_t& al);
  void Close();
  bool is_open() const { return fd_ >= 0; }
  bool shared() const { return region_.mapped(); }
  int fd() const { return fd_; }
  // The mapped region, for tests that play a client gone wrong.
  shm::Region& region() { return region_; }

  // Sends request (a whole frame) and waits for its answer. After any outcome
  // but kAnswered the channel is of no further use until Close or Open (the
  // region stays mapped until then).
  Outcome Call(std::span<const uint8_t> request, std::vector<uint8_t>& answer);
  // As Call, with the answer decoded as it is taken: its fields into answer
  // (its views empty), its bytes straight into target, never more of a
  // buffer than target's capacity. On kAnswered, decoded is FALSE when the
  // answer was no whole frame (target untouched). Over the region an answer
  // that the read-ahead does not look into is decoded where it lies, with
  // no copy of the frame in between.
  Outcome Call(std::span<const uint8_t> request, wire::Answer& answer,
               const wire::AnswerTarget& target, bool& decoded);
  // Where a request of size bytes may be encoded straight into the region
  // for that Call (the request span then points there), so that the
  // caller's buffers are copied once, into the region: the request area
  // when the call would go through it with its answer decoded where it
  // lies (no batch, no walk's first call: starts_walk FALSE); nullptr
  // otherwise. Any other call on the channel makes it stale.
  uint8_t* RequestArea(size_t size, bool starts_walk) {
    return fd_ >= 0 && region_.mapped() && !batch_.active() && !starts_walk &&
                   size <= shm::kAreaSize
               ? region_.request_area()
               : nullptr;
  }

  // After Stop: waits up to timeout_ms for the server to close the
  // connection, which it does only once it has let go of its files and of the
  // socket path. TRUE when it did; the channel is closed either way.
  bool AwaitServerGone(long timeout_ms);

 private:
  bool AskForRegion();
  bool PeerGone() const;
  Outcome SharedCall(std::span<const uint8_t> request, std::vector<uint8_t>& answer);
  // Puts request into the region and waits for its answer (number seq).
  Outcome SendAndWait(std::span<const uint8_t> request, uint32_t& seq);
  bool ServeFromBatch(std::span<const uint8_t> request, std::vector<uint8_t>& answer);

  int fd_ = -1;
  int event_fd_ = -1;
  shm::Region region_;
  uint32_t last_seq_ = 0;
  shm::AdaptiveSpin spin_;
  shm::AdaptiveSpin database_spin_{shm::DatabaseSpinMicroseconds()};
  ahead::ClientBatch batch_;
  std::vector<uint8_t> frame_;  // an answer taken whole (the socket, the read-ahead)
};

}  // namespace recmgr
