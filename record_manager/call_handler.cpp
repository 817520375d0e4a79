#include "record_manager/call_handler.h"

#include <cstring>

#include "call_path/bytes.h"
#include "call_path/protocol.h"

namespace recmgr {

bool CallHandler::Answer(std::span<const uint8_t> frame, std::vector<uint8_t>& out) {
  wire::Request request;
  if (!wire::DecodeRequest(frame, request) || request.interface_id != wire::kInterfaceId)
    return false;
  wire::Answer answer;
  answer.kind = request.kind;
  if (request.kind == wire::kKindMultiplexTest) {
    answer.al = server_.multi_user ? wire::kMultiUserMark : 0;
  } else if (request.kind == wire::kKindCall) {
    if (request.multiplex == wire::kMultiplexFirst) {
      if (process_id_ == 0) {
        if (++server_.last_process_id == 0) ++server_.last_process_id;
        process_id_ = server_.last_process_id;
      }
      answer.process_id = process_id_;
    } else if (request.multiplex == wire::kMultiplexAgain) {
      answer.process_id = request.process_id;
    }
    Call call;
    call.op = request.op;
    call.key_number = request.key_number;
    call.data_length = request.data_length;
    call.data_capacity = request.data_capacity;
    call.key_capacity = request.key_capacity;
    call.data = request.data;
    call.key = request.key;
    call.name = request.name;
    call.cwd = request.cwd;
    std::memcpy(call.position.data(), request.position, kPositionBlockSize);
    session_.Execute(call, result_);
    answer.status = result_.status;
    answer.data_length = result_.data_length;
    answer.position = result_.position.data();
    answer.data = result_.data;
    answer.key = result_.key;
    if (session_.stop_requested()) server_.stopping = true;
  } else if (request.kind == wire::kKindSharedRegion) {
    answer.al = 0;
  } else if (request.kind != wire::kKindHello) {
    return false;
  }
  wire::EncodeAnswer(answer, out);
  return true;
}

bool NextFrame(std::span<const uint8_t> in, size_t& length) {
  length = 0;
  if (in.size() < 4) return true;
  size_t whole = 4 + static_cast<size_t>(GetU32(in.data()));
  if (whole > wire::kMaxFrame) return false;
  if (in.size() >= whole) length = whole;
  return true;
}

}  // namespace recmgr
