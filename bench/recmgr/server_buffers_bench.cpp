// What the record manager's server holds for clients that misbehave: the
// resident memory of the server (VmRSS) before and after
//
//   * one client that sends Get First after Get First of a 60,000-byte record
//     for a second and reads none of the answers, and
//   * CLIENTS clients (default 1,000) that each send all but the last bytes of
//     a frame of the largest size,
//
// and whether another client is still answered meanwhile. The goal: what one
// connection holds stays within its bound (one largest frame of requests,
// 1 MiB of answers), so the first figure stays near the idle server's and the
// second grows by at most one frame per client.
//
//   server_buffers_bench [CLIENTS]
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "call_path/codes.h"
#include "call_path/local_socket.h"
#include "call_path/protocol.h"
#include "call_path/recmgr_test_support.h"
#include "record_manager/engine/data_file.h"

namespace {

using recmgr::testing::ServerGuard;
using recmgr::testing::TempDir;

long ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10) / 1024;
  }
  return -1;
}

bool Answered(const std::string& socket) {
  const int fd = recmgr::ConnectTo(socket);
  if (fd < 0) return false;
  recmgr::wire::Request r;
  r.op = recmgr::kOpVersion;
  r.data_capacity = 5;
  std::vector<uint8_t> frame;
  recmgr::wire::EncodeRequest(r, frame);
  recmgr::wire::Answer a;
  const bool ok = recmgr::SendAll(fd, frame.data(), frame.size()) &&
                  recmgr::ReceiveFrame(fd, frame) && recmgr::wire::DecodeAnswer(frame, a) &&
                  a.status == 0;
  close(fd);
  return ok;
}

// One client sends Gets of a long record and never reads; the bytes it got
// sent in, and whether the server cut it off.
void NeverReads(const TempDir& dir, const ServerGuard& server) {
  recmgr::FileSpec spec;
  spec.record_length = 60000;
  spec.keys.push_back({false, false, {{1, 6, recmgr::KeyType::kString}}});
  const std::string file = dir.File("long.dat");
  std::string why;
  if (recmgr::DataFile::Create(file, spec, false, why) != 0) {
    std::fprintf(stderr, "server_buffers_bench: %s\n", why.c_str());
    std::exit(1);
  }
  {
    std::unique_ptr<recmgr::DataFile> f;
    recmgr::DataFile::Open(file, f, why);
    const std::string record(60000, 'r');
    recmgr::Found at;
    f->Insert({reinterpret_cast<const uint8_t*>(record.data()), record.size()}, 0, at);
  }
  const long before = ResidentMiB(server.pid());
  const int fd = recmgr::ConnectTo(server.socket());
  uint8_t position[recmgr::wire::kPositionSize] = {};
  recmgr::wire::Request open;
  open.op = recmgr::kOpOpen;
  open.position = position;
  open.name = file;
  std::vector<uint8_t> frame;
  recmgr::wire::EncodeRequest(open, frame);
  recmgr::wire::Answer a;
  if (!recmgr::SendAll(fd, frame.data(), frame.size()) || !recmgr::ReceiveFrame(fd, frame) ||
      !recmgr::wire::DecodeAnswer(frame, a) || a.status != 0) {
    std::fprintf(stderr, "server_buffers_bench: the Open failed\n");
    std::exit(1);
  }
  std::copy(a.position, a.position + recmgr::wire::kPositionSize, position);
  recmgr::wire::Request get;
  get.op = recmgr::kOpGetFirst;
  get.data_length = 0xFFFF;
  get.data_capacity = 0xFFFF;
  get.key_capacity = 255;
  get.position = position;
  std::vector<uint8_t> one, all;
  recmgr::wire::EncodeRequest(get, one);
  for (int i = 0; i < 4096; ++i) all.insert(all.end(), one.begin(), one.end());
  size_t sent = 0;
  bool cut = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = send(fd, all.data() + sent % all.size(), all.size() - sent % all.size(),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      cut = true;
      break;
    }
    if (n < 0) usleep(1000);
  }
  usleep(200000);
  std::printf(
      "never reads: %zu Gets of 60,000 bytes sent, %s; server %ld MiB -> %ld MiB; another "
      "client %s\n",
      sent / one.size(), cut ? "cut off" : "still connected", before, ResidentMiB(server.pid()),
      Answered(server.socket()) ? "answered" : "NOT answered");
  close(fd);
}

// Clients that each send a largest frame but its last bytes.
void PartialFrames(const ServerGuard& server, int clients) {
  const long before = ResidentMiB(server.pid());
  std::vector<uint8_t> part(recmgr::wire::kMaxFrame - 400, 0);
  const uint32_t rest = static_cast<uint32_t>(recmgr::wire::kMaxFrame - 4);
  part[0] = static_cast<uint8_t>(rest);
  part[1] = static_cast<uint8_t>(rest >> 8);
  part[2] = static_cast<uint8_t>(rest >> 16);
  part[4] = recmgr::wire::kKindCall;
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    const int fd = recmgr::ConnectTo(server.socket());
    if (fd < 0 || !recmgr::SendAll(fd, part.data(), part.size())) break;
    fds.push_back(fd);
  }
  usleep(500000);
  std::printf(
      "partial frames: %zu clients with %zu bytes of a frame each; server %ld MiB -> %ld MiB "
      "(%.0f KiB a client); another client %s\n",
      fds.size(), part.size(), before, ResidentMiB(server.pid()),
      fds.empty() ? 0.0
                  : (ResidentMiB(server.pid()) - before) * 1024.0 / static_cast<double>(fds.size()),
      Answered(server.socket()) ? "answered" : "NOT answered");
  for (int fd : fds) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  // Room for the clients' descriptors, here and in the server started below.
  rlimit r{static_cast<rlim_t>(clients + 64), static_cast<rlim_t>(clients + 64)};
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  if (now.rlim_max < r.rlim_max) r.rlim_max = r.rlim_cur = now.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  TempDir dir;
  ServerGuard server;
  if (!recmgr::testing::Answers(server.socket())) {
    std::fprintf(stderr, "server_buffers_bench: no record manager answers\n");
    return 1;
  }
  NeverReads(dir, server);
  PartialFrames(server, clients);
  return 0;
}
