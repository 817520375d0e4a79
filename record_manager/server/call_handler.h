// What the server does with the frames of one connection, whichever way they
// came (the socket's byte stream or the shared region): decodes a request,
// carries it out through the connection's Session and encodes the answer.
//
// Kept apart from the server's sockets and its loop so that the fuzzer can
// feed it frames as a client would, without a process on the other end.
//
// For a client of the shared region that takes them, it also reads a walk
// ahead (call_path/read_ahead.h): after the answer of a Get that starts or
// goes on with a walk, the server lets it work out the walk's next Get Next
// calls one by one, by the same session, into the region's batch area; it
// remembers their positions, so that a Delete through one of them lets the
// batch go on.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "call_path/protocol.h"
#include "call_path/read_ahead.h"
#include "record_manager/server/session.h"

namespace recmgr {

// What the connections of one server share.
struct ServerState {
  bool multi_user = false;
  uint16_t last_process_id = 0;
  bool stopping = false;  // a Stop call was answered
  // A Stop came while other clients used the server: it ends once no
  // connection is left.
  bool stop_when_alone = false;
  size_t connections = 0;  // the server's connections, kept by the server
  int read_aheads = 0;     // connections whose client holds a batch
};

// What the server tells the handler of a call that came through a region
// whose client takes read-ahead: the call's number and the region's epoch.
struct ReadAheadAsk {
  uint32_t seq = 0;
  uint32_t epoch = 0;
};

// Where the answer frame of a call goes: a buffer that grows to it, or an
// area of fixed room (the shared region's answer area, which the answer is
// encoded straight into, without a copy in between).
class FrameOut {
 public:
  explicit FrameOut(std::vector<uint8_t>& buffer) : buffer_(&buffer) {}
  FrameOut(uint8_t* area, size_t room) : area_(area), room_(room) {}
  // Where n bytes of the frame go; nullptr when the area has no room.
  uint8_t* Reserve(size_t n) {
    if (buffer_ != nullptr) {
      buffer_->resize(n);
      return buffer_->data();
    }
    return n <= room_ ? area_ : nullptr;
  }

 private:
  std::vector<uint8_t>* buffer_ = nullptr;
  uint8_t* area_ = nullptr;
  size_t room_ = 0;
};

class CallHandler {
 public:
  CallHandler(FileTable& files, ServerState& server) : session_(files), server_(server) {}
  ~CallHandler() { DropReadAhead(); }
  CallHandler(const CallHandler&) = delete;
  CallHandler& operator=(const CallHandler&) = delete;

  // Answers one whole request frame (length word included) into out. FALSE
  // when the frame is not one of ours: the connection is then dropped.
  // A request for the shared region is answered "no" here; the server, which
  // can pass the region, answers it itself.
  // With ask, out also ends in a read-ahead head.
  bool Answer(std::span<const uint8_t> frame, std::vector<uint8_t>& out,
              const ReadAheadAsk* ask = nullptr);
  // As Answer, for a request decoded already where it lies (decoded: FALSE
  // when it is malformed), the answer encoded into out.
  bool AnswerDecoded(bool decoded, const wire::Request& request, FrameOut out,
                     const ReadAheadAsk* ask);
  Session& session() { return session_; }

  // The file that the last call changed or tried to change (Insert, Update,
  // Delete), nullptr for any other call.
  const DataFile* changed_file() const { return changed_; }
  // The file of the batch this connection's client holds, nullptr when none.
  const DataFile* read_ahead_file() const { return ahead_file_; }
  // Forgets the batch (the server has raised the client's epoch).
  void DropReadAhead();
  // TRUE when the last Answer started a batch (its published word is 0).
  bool read_ahead_started() const { return ahead_started_; }
  // TRUE while the batch may grow.
  bool read_ahead_pending() const { return ahead_file_ != nullptr && !ahead_full_; }
  // Works out the batch's next answer into area (the batch area): TRUE with
  // published (the number of its answers, ahead::kDone once it grows no
  // more) when that changed.
  bool ReadAheadStep(std::span<uint8_t> area, uint32_t& published);
  // The batch grows no more (the server turns to other clients): TRUE with
  // published when that is news.
  bool EndReadAheadGrowth(uint32_t& published);

 private:
  void AnswerCall(const wire::Request& request, wire::Answer& answer, bool ahead, bool& usable);
  void StartReadAhead(const wire::Request& request);
  size_t DeletedEntry(const wire::Request& request) const;

  Session session_;
  ServerState& server_;
  uint16_t process_id_ = 0;
  recmgr::Answer result_;
  Call call_;
  std::vector<uint8_t> entry_;
  const DataFile* changed_ = nullptr;
  // The batch the client holds: its file, the predicted request, the
  // positions of the answer it came with and of each of its answers that the
  // client may still delete through, in walk order (the last one the
  // position the next answer goes on from), and how far the area is filled.
  const DataFile* ahead_file_ = nullptr;
  std::vector<uint8_t> ahead_request_;
  std::vector<std::array<uint8_t, kPositionBlockSize>> ahead_places_;
  std::array<uint8_t, kPositionBlockSize> ahead_from_{};
  size_t ahead_bytes_ = 0;
  uint32_t ahead_count_ = 0;
  bool ahead_full_ = false;
  bool ahead_started_ = false;
};

// The length of the first whole frame at the start of a byte stream: 0 while
// it is incomplete. FALSE when the frame announces more than any frame holds.
bool NextFrame(std::span<const uint8_t> in, size_t& length);

}  // namespace recmgr
