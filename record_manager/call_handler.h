// What the server does with the frames of one connection, whichever way they
// came (the socket's byte stream or the shared region): decodes a request,
// carries it out through the connection's Session and encodes the answer.
//
// Kept apart from the server's sockets and its loop so that the fuzzer can
// feed it frames as a client would, without a process on the other end.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "record_manager/session.h"

namespace recmgr {

// What the connections of one server share.
struct ServerState {
  bool multi_user = false;
  uint16_t last_process_id = 0;
  bool stopping = false;  // a Stop call was answered
};

class CallHandler {
 public:
  CallHandler(FileTable& files, ServerState& server) : session_(files), server_(server) {}

  // Answers one whole request frame (length word included) into out. FALSE
  // when the frame is not one of ours: the connection is then dropped.
  // A request for the shared region is answered "no" here; the server, which
  // can pass the region, answers it itself.
  bool Answer(std::span<const uint8_t> frame, std::vector<uint8_t>& out);
  Session& session() { return session_; }

 private:
  Session session_;
  ServerState& server_;
  uint16_t process_id_ = 0;
  recmgr::Answer result_;
};

// The length of the first whole frame at the start of a byte stream: 0 while
// it is incomplete. FALSE when the frame announces more than any frame holds.
bool NextFrame(std::span<const uint8_t> in, size_t& length);

}  // namespace recmgr
