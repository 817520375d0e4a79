#include "record_manager/server/call_handler.h"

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
// caller, which leaves the session as it was unless usable. Inlined into
// both of its calls, which are on the way of every call.
[[gnu::always_inline]] inline void CallHandler::AnswerCall(const wire::Request& request,
                                                           wire::Answer& answer, bool ahead,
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
  const bool decoded = wire::DecodeRequest(frame, request);
  return AnswerDecoded(decoded, request, FrameOut(out), ask);
}

bool CallHandler::AnswerDecoded(bool decoded, const wire::Request& request, FrameOut out,
                                const ReadAheadAsk* ask) {
  if (!decoded || request.interface_id != wire::kInterfaceId) return false;
  changed_ = nullptr;
  ahead_started_ = false;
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
    // A record manager is stopped only when nobody else uses it: a program
    // that loaded it stops it at its end, while another program may still
    // have files open on it.
    if (session_.TakeStopRequest()) {
      if (server_.connections > 1) {
        server_.stop_when_alone = true;
        answer.flags |= wire::kStaysForOthers;
      } else {
        server_.stopping = true;
      }
    }
  } else if (request.kind == wire::kKindSharedRegion) {
    answer.al = 0;
  } else if (request.kind != wire::kKindHello) {
    DropReadAhead();
    return false;
  }
  // With room for the head behind the frame, filled below.
  const size_t size = wire::AnswerSize(answer);
  uint8_t* frame = out.Reserve(size + (ask != nullptr ? ahead::kHeadSize : 0));
  if (frame == nullptr) {
    DropReadAhead();
    return false;
  }
  wire::EncodeAnswerAt(answer, frame);
  if (ask == nullptr) return true;
  // Behind every answer of such a client a head, so that nothing an earlier,
  // longer answer left in the area is ever taken for one.
  ahead::Head head;
  head.seq = ask->seq;
  head.epoch = ask->epoch;
  if (deleted != kNoEntry) {
    // The deleted record was that answer's; the answers after it stand.
    ahead_places_.erase(ahead_places_.begin(),
                        ahead_places_.begin() + static_cast<ptrdiff_t>(deleted) + 1);
    if (answer.status == kStatusOk)
      head.flags = ahead::kGoesOn;
    else
      DropReadAhead();
  } else if (walk) {
    StartReadAhead(request);
    if (ahead_file_ != nullptr) head.flags = ahead::kStarts;
  }
  ahead::PutHead(head, frame + size);
  return true;
}

// A walk from the answer just made, unless its place is one the server
// keeps (no Get Next of it could be worked out without changing that), or
// the file is one that another server may change (a database they share):
// no epoch of ours would tell its clients of such a change.
void CallHandler::StartReadAhead(const wire::Request& request) {
  Cursor cursor;
  if (!UnpackCursor(result_.position, cursor) || cursor.place_kept_by_server) return;
  const DataFile* file = session_.FileOf(result_.position);
  if (file == nullptr || !file->ChangedOnlyThroughThisServer()) return;
  wire::EncodeRequest(ahead::NextRequest(request), ahead_request_);
  ahead_from_ = result_.position;
  ahead_places_.assign(1, ahead_from_);
  ahead_bytes_ = 0;
  ahead_count_ = 0;
  ahead_full_ = false;
  ahead_started_ = true;
  ahead_file_ = file;
  ++server_.read_aheads;
}

// The walk's next Get Next, the very frame that the call would be answered
// with. The batch stops growing at the first answer that is not status 0 or
// whose place the server would have to keep (the session is then left as it
// was), and where the area is full.
bool CallHandler::ReadAheadStep(std::span<uint8_t> area, uint32_t& published) {
  if (!read_ahead_pending()) return false;
  wire::Request next;
  bool usable = ahead_count_ < ahead::kMaxEntries && wire::DecodeRequest(ahead_request_, next);
  if (usable) {
    next.position = ahead_from_.data();
    wire::Answer answer;
    AnswerCall(next, answer, true, usable);
    if (usable) wire::EncodeAnswer(answer, entry_);
  }
  if (!usable || entry_.size() > area.size() - ahead_bytes_) {
    ahead_full_ = true;
    published = ahead_count_ | ahead::kDone;
    return true;
  }
  std::memcpy(area.data() + ahead_bytes_, entry_.data(), entry_.size());
  ahead_bytes_ += entry_.size();
  ahead_from_ = result_.position;
  ahead_places_.push_back(ahead_from_);
  published = ++ahead_count_;
  return true;
}

bool CallHandler::EndReadAheadGrowth(uint32_t& published) {
  if (!read_ahead_pending()) return false;
  ahead_full_ = true;
  published = ahead_count_ | ahead::kDone;
  return true;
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
