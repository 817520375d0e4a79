#include "record_manager/call_handler.h"

#include <algorithm>
#include <cstring>

#include "call_path/bytes.h"
#include "call_path/read_ahead.h"
#include "call_path/shared_region.h"

namespace recmgr {

namespace {

constexpr size_t kNoEntry = static_cast<size_t>(-1);

bool IsChange(uint16_t op) {
  uint16_t base = BaseOp(op);
  return base == kOpInsert || base == kOpUpdate || base == kOpDelete;
}

std::span<const uint8_t, kPositionBlockSize> PositionOf(const wire::Request& request) {
  return std::span<const uint8_t, kPositionBlockSize>(request.position, kPositionBlockSize);
}

}  // namespace

// One call through the session. ahead: a Get Next worked out ahead of its
// caller, which leaves the session as it was unless usable.
void CallHandler::AnswerCall(const wire::Request& request, wire::Answer& answer, bool ahead,
                             bool& usable) {
  if (request.multiplex == wire::kMultiplexFirst) {
    if (process_id_ == 0) {
      if (++server_.last_process_id == 0) ++server_.last_process_id;
      process_id_ = server_.last_process_id;
    }
    answer.process_id = process_id_;
  } else if (request.multiplex == wire::kMultiplexAgain) {
    answer.process_id = request.process_id;
  }
  call_.op = request.op;
  call_.key_number = request.key_number;
  call_.data_length = request.data_length;
  call_.data_capacity = request.data_capacity;
  call_.key_capacity = request.key_capacity;
  call_.data = request.data;
  call_.key = request.key;
  call_.name = request.name;
  call_.cwd = request.cwd;
  std::memcpy(call_.position.data(), request.position, kPositionBlockSize);
  if (ahead)
    usable = session_.ExecuteAhead(call_, result_);
  else
    session_.Execute(call_, result_);
  answer.status = result_.status;
  answer.data_length = result_.data_length;
  answer.position = result_.position.data();
  answer.data = result_.data;
  answer.key = result_.key;
}

bool CallHandler::Answer(std::span<const uint8_t> frame, std::vector<uint8_t>& out,
                         const ReadAheadAsk* ask) {
  wire::Request request;
  if (!wire::DecodeRequest(frame, request) || request.interface_id != wire::kInterfaceId)
    return false;
  changed_ = nullptr;
  // Every request but a Delete through an answer of the batch ends it.
  size_t deleted = ask != nullptr && ahead_file_ != nullptr ? DeletedEntry(request) : kNoEntry;
  if (deleted == kNoEntry) DropReadAhead();
  wire::Answer answer;
  answer.kind = request.kind;
  bool walk = false;
  if (request.kind == wire::kKindMultiplexTest) {
    answer.al = server_.multi_user ? wire::kMultiUserMark : 0;
  } else if (request.kind == wire::kKindCall) {
    if (IsChange(request.op)) changed_ = session_.FileOf(PositionOf(request));
    bool usable = false;
    AnswerCall(request, answer, false, usable);
    walk = ahead::StartsWalk(request.op) && answer.status == kStatusOk;
    if (session_.stop_requested()) server_.stopping = true;
  } else if (request.kind == wire::kKindSharedRegion) {
    answer.al = 0;
  } else if (request.kind != wire::kKindHello) {
    DropReadAhead();
    return false;
  }
  wire::EncodeAnswer(answer, out);
  if (ask == nullptr) return true;
  // Behind every answer of such a client a head, so that nothing an earlier,
  // longer answer left in the area is ever taken for one.
  const size_t head_at = out.size();
  out.resize(head_at + ahead::kHeadSize);
  ahead::Head head;
  head.seq = ask->seq;
  head.epoch = ask->epoch;
  if (deleted != kNoEntry) {
    // The deleted record was that answer's; the answers after it stand.
    ahead_places_.erase(ahead_places_.begin(),
                        ahead_places_.begin() + static_cast<ptrdiff_t>(deleted) + 1);
    if (answer.status == kStatusOk && !ahead_places_.empty())
      head.flags = ahead::kGoesOn;
    else
      DropReadAhead();
  } else if (walk) {
    ReadAhead(request, out, head);
  }
  ahead::PutHead(head, out.data() + head_at);
  return true;
}

// The answers of the walk's next Get Next calls, each the very frame that
// the call would be answered with, behind out; head receives their count.
// The walk stops at the first answer that is not status 0 or whose place the
// server would have to keep (the session is then left as it was), and where
// the batch would outgrow its bytes or the answer area.
void CallHandler::ReadAhead(const wire::Request& request, std::vector<uint8_t>& out,
                            ahead::Head& head) {
  Cursor cursor;
  if (!UnpackCursor(result_.position, cursor) || cursor.place_kept_by_server) return;
  const DataFile* file = session_.FileOf(result_.position);
  if (file == nullptr) return;
  std::array<uint8_t, kPositionBlockSize> position = result_.position;
  ahead_places_.assign(1, position);
  const size_t room = std::min(ahead::kMaxBytes, shm::kAreaSize - out.size());
  wire::Request next = ahead::NextRequest(request);
  size_t bytes = 0;
  while (head.count < ahead::kMaxEntries) {
    next.position = position.data();
    wire::Answer answer;
    bool usable = false;
    AnswerCall(next, answer, true, usable);
    if (!usable) break;
    wire::EncodeAnswer(answer, entry_);
    if (entry_.size() > room - bytes) break;
    out.insert(out.end(), entry_.begin(), entry_.end());
    bytes += entry_.size();
    position = result_.position;
    ahead_places_.push_back(position);
    ++head.count;
  }
  if (head.count == 0) {
    ahead_places_.clear();
    return;
  }
  head.bytes = static_cast<uint32_t>(bytes);
  ahead_file_ = file;
  ++server_.read_aheads;
}

// Which of the batch's positions a Delete goes through: kNoEntry when the
// request is no such Delete.
size_t CallHandler::DeletedEntry(const wire::Request& request) const {
  if (request.kind != wire::kKindCall || request.op != kOpDelete) return kNoEntry;
  for (size_t i = 0; i < ahead_places_.size(); ++i)
    if (std::memcmp(ahead_places_[i].data(), request.position, kPositionBlockSize) == 0) return i;
  return kNoEntry;
}

void CallHandler::DropReadAhead() {
  if (ahead_file_ != nullptr) --server_.read_aheads;
  ahead_file_ = nullptr;
  ahead_places_.clear();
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
