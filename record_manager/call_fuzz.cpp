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
//         client's signal that a request is in.
// Checks: the server never reads past what it copied (the sanitizers), every
// answer is a whole frame that carries no more than the caller's buffers
// hold, and a frame refused ends the connection as the server does.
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
#include "call_path/shared_region.h"
#include "record_manager/call_handler.h"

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
bool Serve(recmgr::CallHandler& handler, std::span<const uint8_t> frame,
           std::vector<uint8_t>& answer) {
  answer.clear();
  if (!StaysInDirectory(frame)) return true;
  recmgr::wire::Request request;
  const bool decodes = recmgr::wire::DecodeRequest(frame, request);
  if (!handler.Answer(frame, answer)) return false;
  if (!decodes) Fail("a frame that does not decode was answered");
  recmgr::wire::Answer a;
  if (!recmgr::wire::DecodeAnswer(answer, a)) Fail("an answer that is not a whole frame");
  if (a.data.size() > request.data_capacity || a.key.size() > request.key_capacity)
    Fail("an answer carries more than the caller's buffers hold");
  if (answer.size() > recmgr::shm::kAreaSize) Fail("an answer longer than the answer area");
  return true;
}

void FromSocket(recmgr::CallHandler& handler, std::span<const uint8_t> stream) {
  std::vector<uint8_t> answer;
  size_t used = 0, length = 0;
  while (recmgr::NextFrame(stream.subspan(used), length) && length > 0) {
    if (!Serve(handler, stream.subspan(used, length), answer)) return;
    used += length;
  }
}

void FromRegion(recmgr::CallHandler& handler, std::span<const uint8_t> writes) {
  static recmgr::shm::Region region;
  if (!region.mapped() && !region.MapPrivate()) Fail("cannot map a region");
  std::memset(region.request_area(), 0, recmgr::shm::kAreaSize);
  std::vector<uint8_t> copy, answer;
  uint32_t served = region.word(&recmgr::shm::RegionState::request_seq).load();
  while (writes.size() >= 2) {
    size_t n = std::min<size_t>(recmgr::GetU16(writes.data()), writes.size() - 2);
    std::memcpy(region.request_area(), writes.data() + 2, n);
    writes = writes.subspan(2 + n);
    auto seq = region.word(&recmgr::shm::RegionState::request_seq);
    seq.store(seq.load() + 1);
    if (!recmgr::shm::TakeRequest(region, served, copy)) Fail("a request was not taken");
    if (!Serve(handler, copy, answer)) return;
    if (!answer.empty()) recmgr::shm::PutAnswer(region, served, answer);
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
