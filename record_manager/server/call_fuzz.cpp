// Fuzzes what the server does with a client's bytes: the framing of the
// socket's byte stream, the copy out of the shared region, the decoding of a
// request and the session that carries it out.
//
// Input: one byte choosing the path, then
//   even: the bytes a client sends over the socket, cut into frames as the
//         server cuts them;
//   odd:  a sequence of region writes, each a 16-bit little-endian count and
//         that many bytes written over the start of the request area (the
//         rest keeps what earlier writes left there), each followed by the
//         client's signal that a request is in. A request whose position
//         block begins with four zero bytes carries the position block of
//         the last answer instead, as a client does, so that walks happen;
//         the client takes read-ahead, and after each answer the server
//         works out a few answers of the walk ahead.
// Checks: the server never reads past what it copied (the sanitizers), every
// answer is a whole frame that carries no more than the caller's buffers
// hold, a frame refused ends the connection as the server does; every answer
// read ahead is a whole frame with status 0, and the first of a batch is, byte
// for byte, what the server answers to that Get Next when it is really made.
//
// Open and Create reach the file system: a request naming a path outside the
// fuzzer's own empty directory (a slash, or a directory to go from) is left
// out, so that the fuzzer only ever makes files in that directory.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "call_path/bytes.h"
#include "call_path/codes.h"
#include "call_path/protocol.h"
#include "call_path/read_ahead.h"
#include "call_path/shared_region.h"
#include "record_manager/server/call_handler.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "call fuzz: %s\n", what);
  std::abort();
}

// The fuzzer's directory: made once, emptied for every input.
const std::filesystem::path& WorkDirectory() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "call_fuzz.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0)
      Fail("cannot make a directory to work in");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(WorkDirectory(), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

bool Contains(std::span<const uint8_t> bytes, uint8_t c) {
  return std::find(bytes.begin(), bytes.end(), c) != bytes.end();
}

// FALSE for an Open or Create whose file could lie outside the directory.
bool StaysInDirectory(std::span<const uint8_t> frame) {
  recmgr::wire::Request r;
  if (!recmgr::wire::DecodeRequest(frame, r) || r.kind != recmgr::wire::kKindCall) return true;
  uint16_t op = recmgr::BaseOp(r.op);
  if (op != recmgr::kOpOpen && op != recmgr::kOpCreate) return true;
  std::span<const uint8_t> name(reinterpret_cast<const uint8_t*>(r.name.data()), r.name.size());
  return r.cwd.empty() && !Contains(name, '/') && !Contains(r.key, '/');
}

// One request through the handler; FALSE when the connection would end.
// ask: the client takes read-ahead (the answer ends in a head).
bool Serve(recmgr::CallHandler& handler, std::span<const uint8_t> frame,
           std::vector<uint8_t>& answer, const recmgr::ReadAheadAsk* ask = nullptr) {
  answer.clear();
  if (!StaysInDirectory(frame)) return true;
  recmgr::wire::Request request;
  const bool decodes = recmgr::wire::DecodeRequest(frame, request);
  if (!handler.Answer(frame, answer, ask)) return false;
  if (!decodes) Fail("a frame that does not decode was answered");
  if (ask != nullptr) {
    if (answer.size() < recmgr::ahead::kHeadSize) Fail("an answer without its head");
    answer.resize(answer.size() - recmgr::ahead::kHeadSize);
  }
  recmgr::wire::Answer a;
  if (!recmgr::wire::DecodeAnswer(answer, a)) Fail("an answer that is not a whole frame");
  if (a.data.size() > request.data_capacity || a.key.size() > request.key_capacity)
    Fail("an answer carries more than the caller's buffers hold");
  if (answer.size() > recmgr::shm::kAreaSize) Fail("an answer longer than the answer area");
  return true;
}

// A few answers of the walk ahead into area; each checked, and with compare
// the first against the call itself (which ends the batch).
void ReadAhead(recmgr::CallHandler& handler, std::span<const uint8_t> frame,
               std::span<const uint8_t> answer, std::span<uint8_t> area, bool compare) {
  if (!handler.read_ahead_started()) return;
  recmgr::wire::Request request;
  recmgr::wire::Answer head_answer;
  if (!recmgr::wire::DecodeRequest(frame, request) ||
      !recmgr::wire::DecodeAnswer(answer, head_answer))
    Fail("a batch after a call that is not one");
  uint32_t published = 0;
  size_t at = 0;
  std::vector<uint8_t> first;
  for (int i = 0; i < 4 && handler.ReadAheadStep(area, published); ++i) {
    if ((published & recmgr::ahead::kDone) != 0) break;
    recmgr::wire::Answer a;
    size_t length = 4 + static_cast<size_t>(recmgr::GetU32(area.data() + at));
    if (length > area.size() - at || !recmgr::wire::DecodeAnswer(area.subspan(at, length), a) ||
        a.status != recmgr::kStatusOk)
      Fail("an answer read ahead that is not a whole answer with status 0");
    if (a.data.size() > request.data_capacity || a.key.size() > request.key_capacity)
      Fail("an answer read ahead carries more than the caller's buffers hold");
    if (first.empty()) first.assign(area.begin() + at, area.begin() + at + length);
    at += length;
  }
  if (first.empty() || !compare) return;
  recmgr::wire::Request next = recmgr::ahead::NextRequest(request);
  next.position = head_answer.position;
  std::vector<uint8_t> next_frame, real;
  recmgr::wire::EncodeRequest(next, next_frame);
  if (!Serve(handler, next_frame, real)) Fail("the predicted Get Next was refused");
  if (real != first) Fail("an answer read ahead differs from the call's");
}

void FromSocket(recmgr::CallHandler& handler, std::span<const uint8_t> stream) {
  std::vector<uint8_t> answer;
  size_t used = 0, length = 0;
  while (recmgr::NextFrame(stream.subspan(used), length) && length > 0) {
    if (!Serve(handler, stream.subspan(used, length), answer)) return;
    used += length;
  }
}

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}
bool SameText(std::string_view a, std::string_view b) { return a == b; }

// TRUE when a request decoded where the server took it is the one its
// whole copy decodes to.
bool SameRequest(const recmgr::wire::Request& a, const recmgr::wire::Request& b) {
  return a.kind == b.kind && a.multiplex == b.multiplex && a.interface_id == b.interface_id &&
         a.op == b.op && a.key_number == b.key_number && a.data_length == b.data_length &&
         a.data_capacity == b.data_capacity && a.key_capacity == b.key_capacity &&
         a.process_id == b.process_id &&
         SameBytes({a.position, recmgr::wire::kPositionSize},
                   {b.position, recmgr::wire::kPositionSize}) &&
         SameBytes(a.data, b.data) && SameBytes(a.key, b.key) && SameText(a.name, b.name) &&
         SameText(a.cwd, b.cwd);
}

// The server's own way with a region: the request decoded where it was
// taken, the answer encoded straight into the answer area. Both are held
// against the whole copies of the frames: the request must decode to what
// its copy decodes to, and the client's decoding in place of the answer
// must give what the copy of the answer gives.
void FromRegion(recmgr::CallHandler& handler, std::span<const uint8_t> writes) {
  static recmgr::shm::Region region;
  if (!region.mapped() && !region.MapPrivate()) Fail("cannot map a region");
  std::memset(region.request_area(), 0, recmgr::shm::kAreaSize);
  std::vector<uint8_t> copy, answer;
  static recmgr::shm::RequestCopy taken;
  uint8_t position[recmgr::wire::kPositionSize] = {};
  uint32_t served = region.word(&recmgr::shm::RegionState::request_seq).load();
  const std::span<uint8_t> batch(region.batch_area(), recmgr::shm::kBatchAreaSize);
  while (writes.size() >= 2) {
    size_t n = std::min<size_t>(recmgr::GetU16(writes.data()), writes.size() - 2);
    std::memcpy(region.request_area(), writes.data() + 2, n);
    writes = writes.subspan(2 + n);
    uint8_t* block = region.request_area() + recmgr::wire::kRequestHead;
    if (block[0] == 0 && block[1] == 0 && block[2] == 0 && block[3] == 0)
      std::memcpy(block, position, sizeof position);
    auto seq = region.word(&recmgr::shm::RegionState::request_seq);
    seq.store(seq.load() + 1);
    recmgr::shm::CopyFrameOut(region.request_area(), copy);
    if (!recmgr::shm::TakeRequest(region, served, taken)) Fail("a request was not taken");
    recmgr::wire::Request in_place, whole;
    const bool decoded = recmgr::shm::DecodeTakenRequest(taken, in_place);
    if (decoded != recmgr::wire::DecodeRequest(copy, whole) ||
        (decoded && !SameRequest(in_place, whole)))
      Fail("a request decoded where it was taken differs from its copy");
    if (!StaysInDirectory(copy)) continue;
    recmgr::ReadAheadAsk ask;
    ask.seq = served;
    uint8_t* area = region.answer_area();
    if (!handler.AnswerDecoded(decoded, in_place, recmgr::FrameOut(area, recmgr::shm::kAreaSize),
                               &ask))
      return;
    if (!decoded) Fail("a frame that does not decode was answered");
    recmgr::shm::CopyFrameOut(area, answer);
    recmgr::wire::Answer a;
    if (!recmgr::wire::DecodeAnswer(answer, a)) Fail("an answer that is not a whole frame");
    if (answer.size() + recmgr::ahead::kHeadSize > recmgr::shm::kAreaSize ||
        recmgr::GetU32(area + answer.size()) != recmgr::ahead::kMark)
      Fail("an answer without its head");
    if (a.data.size() > whole.data_capacity || a.key.size() > whole.key_capacity)
      Fail("an answer carries more than the caller's buffers hold");
    // The client's decoding where the answer lies, into buffers of the
    // caller's capacities.
    std::vector<uint8_t> data(whole.data_capacity), key(whole.key_capacity);
    uint8_t placed[recmgr::wire::kPositionSize];
    recmgr::wire::AnswerTarget target;
    target.position = placed;
    target.data = data.data();
    target.data_capacity = data.size();
    target.key = key.data();
    target.key_capacity = key.size();
    recmgr::wire::Answer b;
    if (!recmgr::shm::DecodeAnswerFromArea(area, b, target) || b.status != a.status ||
        b.data_length != a.data_length || b.kind != a.kind ||
        std::memcmp(placed, a.position, sizeof placed) != 0 ||
        !SameBytes(std::span(data).first(a.data.size()), a.data) ||
        !SameBytes(std::span(key).first(a.key.size()), a.key))
      Fail("an answer decoded where it lies differs from its copy");
    std::memcpy(position, a.position, sizeof position);
    recmgr::shm::AnswerReady(region, served);
    ReadAhead(handler, copy, answer, batch, served % 2 == 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& dir = WorkDirectory();
  if (size == 0) return 0;
  {
    recmgr::FileTable files;
    recmgr::ServerState state;
    recmgr::CallHandler handler(files, state);
    std::span<const uint8_t> rest(data + 1, size - 1);
    if (data[0] % 2 == 0)
      FromSocket(handler, rest);
    else
      FromRegion(handler, rest);
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
  return 0;
}
