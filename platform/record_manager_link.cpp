#include "platform/record_manager_link.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "call_path/client_channel.h"
#include "call_path/codes.h"
#include "call_path/local_socket.h"
#include "call_path/protocol.h"
#include "call_path/read_ahead.h"
#include "call_path/side_files.h"
#include "platform/dos_names.h"
#include "platform/share_locks.h"

namespace platform {
namespace {

constexpr uint16_t kAxSecondCall = 0xAB02;

// After Stop, how long the run waits for the server to let go of its files
// and its socket path, so that the next run's loader finds the way clear.
constexpr long kStopWaitMs = 10000;

struct Link {
  recmgr::ClientChannel channel;
  std::vector<uint8_t> request;
  // The resolved name and directory of an Open or Create, kept between
  // calls so that the calls without a name build and free no strings.
  std::string host;
  std::string cwd;

  void Close() { channel.Close(); }
  // Connects to the server at path and asks kind; TRUE with its AL when a
  // record manager of this user answered.
  bool Open(const std::string& path, uint8_t kind, uint8_t& al) {
    return channel.Open(path, kind, al);
  }
};

Link single_user;
Link multi_user;

// What the call sends besides the parameter block: the resolved file name of
// Open and Create (named then TRUE). FALSE with status set when the name
// cannot be a file.
bool FileName(const RecordManagerBlock& block, std::string& host, std::string& cwd, bool& named,
              uint16_t& status) {
  uint16_t op = recmgr::BaseOp(block.operation);
  named = op == recmgr::kOpOpen || op == recmgr::kOpCreate;
  if (!named) return true;
  host.clear();
  cwd.clear();
  const char* key = static_cast<const char*>(block.key_buffer);
  size_t n = 0;
  while (key != nullptr && n < block.key_capacity && key[n] != '\0') ++n;
  if (n == 0) {
    status = recmgr::kStatusInvalidFileName;
    return false;
  }
  const std::string name(key, n);
  uint16_t error =
      ResolveDosName(name, op == recmgr::kOpCreate ? NameUse::kCreate : NameUse::kExisting, host);
  // A data file may be kept in a database server rather than on this disk: an
  // Open whose file is not here still goes to the record manager, with its
  // directories resolved, and the record manager answers 12 when it has no such
  // file either.
  if (error == 2 && op == recmgr::kOpOpen) error = ResolveDosName(name, NameUse::kCreate, host);
  if (error != 0) {
    status = error == 15 ? recmgr::kStatusInvalidFileName : recmgr::kStatusFileNotFound;
    return false;
  }
  std::vector<char> dir(4096);
  if (getcwd(dir.data(), dir.size()) != nullptr) cwd = dir.data();
  return true;
}

// One call over link. FALSE when no server took it (nothing was sent, or the
// connection was found closed before the server read it); status 2 when the
// connection broke after the server had the request.
// path gives the server's socket; it is asked only when a new connection is
// needed (reading the environment on every call would cost more than the call).
// Inlined into the two entries of the link, so that a call passes through
// one function of the link on its way to the channel.
[[gnu::always_inline]] inline bool Exchange(Link& link, std::string (*path)(), uint8_t hello_kind,
                                            uint8_t multiplex, uint16_t& process_id,
                                            RecordManagerBlock& block, uint8_t& al) {
  // Only Open and Create send a name: the others do not enter FileName.
  const uint16_t base = recmgr::BaseOp(block.operation);
  bool named = false;
  if ((base == recmgr::kOpOpen || base == recmgr::kOpCreate) &&
      !FileName(block, link.host, link.cwd, named, block.status))
    return true;
  const uint8_t* data = static_cast<const uint8_t*>(block.data_buffer);
  const uint8_t* key = static_cast<const uint8_t*>(block.key_buffer);
  recmgr::wire::Request request;
  request.multiplex = multiplex;
  request.interface_id = block.interface_id;
  request.op = block.operation;
  request.key_number = static_cast<int8_t>(block.key_number);  // 255 travels as -1
  request.data_length = block.data_length;
  request.data_capacity = data == nullptr ? 0 : block.data_capacity;
  request.key_capacity = key == nullptr ? 0 : block.key_capacity;
  request.process_id = process_id;
  request.position = block.position_block;
  if (recmgr::wire::OpReadsData(block.operation))
    request.data = {data, std::min(block.data_length, request.data_capacity)};
  if (recmgr::wire::OpReadsKey(block.operation)) request.key = {key, request.key_capacity};
  if (named) {
    request.name = link.host;
    request.cwd = link.cwd;
  }
  // Encoded straight into the shared region where the call goes through it
  // without the read-ahead, so that the caller's buffers are copied once.
  const size_t size = recmgr::wire::RequestSize(request);
  uint8_t* area = link.channel.RequestArea(size, recmgr::ahead::StartsWalk(request.op));
  std::span<const uint8_t> frame;
  if (area != nullptr) {
    recmgr::wire::EncodeRequestAt(request, area);
    frame = {area, size};
  } else {
    recmgr::wire::EncodeRequest(request, link.request);
    frame = link.request;
  }

  // The answer's bytes go straight into the caller's position block and
  // buffers, never past the real buffers, whatever the server sent.
  recmgr::wire::AnswerTarget target;
  target.position = block.position_block;
  target.data = static_cast<uint8_t*>(block.data_buffer);
  target.data_capacity = block.data_capacity;
  target.key = static_cast<uint8_t*>(block.key_buffer);
  target.key_capacity = block.key_capacity;
  target.kind = recmgr::wire::kKindCall;
  using Outcome = recmgr::ClientChannel::Outcome;
  uint8_t hello_al = 0;
  recmgr::wire::Answer answer;
  bool decoded = false;
  Outcome outcome = link.channel.Call(frame, answer, target, decoded);
  // A server that ended since the last call closed the connection before it
  // read anything: a new connection may find a new server. (Its region is
  // not the old one: the request is encoded again, privately.)
  if (outcome == Outcome::kNotDelivered) {
    const std::string where = path();
    if (!where.empty() && link.Open(where, hello_kind, hello_al)) {
      recmgr::wire::EncodeRequest(request, link.request);
      outcome = link.channel.Call(link.request, answer, target, decoded);
    }
  }
  if (outcome == Outcome::kNotDelivered) {
    link.Close();
    return false;
  }
  if (outcome != Outcome::kAnswered || !decoded || answer.kind != recmgr::wire::kKindCall) {
    link.Close();
    block.status = recmgr::kStatusIoError;
    al = 0;
    return true;
  }
  block.status = answer.status;
  block.data_length = answer.data_length;
  process_id = answer.process_id;
  al = answer.al;
  // After Stop the server ends: the call returns once it has gone (or after a
  // bounded wait), so that a program started next finds no server on its way
  // out, and the next call here finds no dead connection. A server that stays
  // for its other clients is not waited for.
  if (recmgr::BaseOp(block.operation) == recmgr::kOpStop && answer.status == 0 &&
      (answer.flags & recmgr::wire::kStaysForOthers) == 0)
    link.channel.AwaitServerGone(kStopWaitMs);
  return true;
}

}  // namespace

bool RecordManagerVectorSet() {
  if (single_user.channel.is_open()) return true;
  uint8_t al = 0;
  return single_user.Open(recmgr::SocketPath(), recmgr::wire::kKindHello, al);
}

void RecordManagerInterrupt(RecordManagerBlock& block) {
  uint16_t no_process = 0;
  uint8_t al = 0;
  if (!Exchange(single_user, recmgr::SocketPath, recmgr::wire::kKindHello,
                recmgr::wire::kSingleUser, no_process, block, al))
    block.status = recmgr::kStatusRecordManagerInactive;
}

uint8_t MultiplexRecordManagerTest() {
  std::string path = recmgr::SharedSocketPath();
  uint8_t al = 0;
  if (path.empty() || !multi_user.Open(path, recmgr::wire::kKindMultiplexTest, al)) return 0;
  return al;
}

uint8_t MultiplexRecordManagerCall(uint16_t ax, uint16_t& bx, RecordManagerBlock& block) {
  uint8_t al = 0;
  uint16_t process_id = ax == kAxSecondCall ? bx : 0;
  uint8_t how = ax == kAxSecondCall ? recmgr::wire::kMultiplexAgain : recmgr::wire::kMultiplexFirst;
  if (!Exchange(multi_user, recmgr::SharedSocketPath, recmgr::wire::kKindMultiplexTest, how,
                process_id, block, al)) {
    block.status = recmgr::kStatusRecordManagerInactive;
    return 0;
  }
  bx = process_id;
  return al;
}

void ResetRecordManagerLink() {
  single_user.Close();
  multi_user.Close();
}

bool RefusedSideFile(const char* dos_name, std::string& file, std::string& why) {
  std::string host;
  if (ResolveDosName(dos_name, NameUse::kExisting, host) != 0) return false;
  return recmgr::ForeignSideFile(host, file, why);
}

bool DataFileServedElsewhere(const char* dos_name, std::string& file, long& server) {
  if (ResolveDosName(dos_name, NameUse::kExisting, file) != 0) return false;
  server = FlockHolder(file);
  return server != 0;
}

}  // namespace platform
