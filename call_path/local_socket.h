// The record manager's Unix-domain socket: where it is, and talking over it.
//
// The socket's path is the environment variable RECMGR_SOCKET. Without it,
// the packaged record manager's socket (/run/recmgr/socket, or
// RECMGR_PACKAGED_SOCKET) when that socket exists and is this user's, in a
// directory of this user closed to others, so that a run by hand meets the
// record manager the nightly runs use instead of starting a second one on
// the same data files; otherwise "socket" in a directory only its user may
// enter ($XDG_RUNTIME_DIR/recmgr, or /tmp/recmgr-<uid> without it). RECMGR_SHARED_SOCKET names the
// server of the multi-user form. Both ends accept only a peer of their own user: the server refuses
// other clients, and a client refuses a server that another user started on the path.
//
// Header only: the record-manager link of the platform layer uses the same
// functions.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "call_path/bytes.h"
#include "call_path/protocol.h"

namespace recmgr {

// Where the package's recmgr.socket listens.
inline std::string PackagedSocketPath() {
  const char* path = std::getenv("RECMGR_PACKAGED_SOCKET");
  return path != nullptr && path[0] != '\0' ? std::string(path) : "/run/recmgr/socket";
}

// TRUE when path is a socket of this user in a directory of this user that
// nobody else may enter: one that this user's record manager serves, not one
// another user could have put there.
inline bool OwnPrivateSocket(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return false;
  struct stat sock, dir;
  return lstat(path.c_str(), &sock) == 0 && S_ISSOCK(sock.st_mode) && sock.st_uid == geteuid() &&
         lstat(path.substr(0, slash).c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) &&
         dir.st_uid == geteuid() && (dir.st_mode & 077) == 0;
}

inline std::string DefaultSocketPath() {
  const std::string packaged = PackagedSocketPath();
  if (OwnPrivateSocket(packaged)) return packaged;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/recmgr/socket";
  return "/tmp/recmgr-" + std::to_string(geteuid()) + "/socket";
}

// RECMGR_SOCKET, or the default when it is unset or empty.
inline std::string SocketPath() {
  const char* path = std::getenv("RECMGR_SOCKET");
  return path != nullptr && path[0] != '\0' ? std::string(path) : DefaultSocketPath();
}

// RECMGR_SHARED_SOCKET; empty when there is no multi-user server.
inline std::string SharedSocketPath() {
  const char* path = std::getenv("RECMGR_SHARED_SOCKET");
  return path != nullptr ? std::string(path) : std::string();
}

// TRUE when the process at the other end of fd runs as this process's user.
// pid receives its process id when it is not nullptr.
inline bool PeerIsOwner(int fd, pid_t* pid = nullptr) {
  struct ucred cred;
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred)
    return false;
  if (pid != nullptr) *pid = cred.pid;
  return cred.uid == geteuid();
}

inline bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// A connected socket to the server at path, or -1.
inline int ConnectTo(const std::string& path) {
  sockaddr_un address;
  if (!FillAddress(path, address)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes all n bytes. FALSE when the connection failed; a closed peer gives
// EPIPE in errno and no signal.
inline bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// How long a waiting end polls before it sleeps, in microseconds: waking a
// sleeping process costs more than the whole call on a busy machine. 0 on a
// machine with one processor, where polling would only keep the peer from
// running; RECMGR_POLL_US sets another value.
inline long PollMicroseconds() {
  static const long us = [] {
    const char* setting = std::getenv("RECMGR_POLL_US");
    if (setting != nullptr && setting[0] != '\0') return std::strtol(setting, nullptr, 10);
    return sysconf(_SC_NPROCESSORS_ONLN) > 1 ? 50L : 0L;
  }();
  return us;
}

inline long MicrosecondsSince(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000L;
}

// recv that first polls for up to PollMicroseconds before it waits.
inline ssize_t PollingReceive(int fd, void* buffer, size_t size) {
  const long budget = PollMicroseconds();
  if (budget > 0) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
      ssize_t got = recv(fd, buffer, size, MSG_DONTWAIT);
      if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return got;
    } while (MicrosecondsSince(start) < budget);
  }
  return recv(fd, buffer, size, 0);
}

// Reads one frame (length word included) into frame from a socket where the
// peer sends one frame at a time. FALSE on end of connection, failure or a
// frame longer than wire::kMaxFrame.
inline bool ReceiveFrame(int fd, std::vector<uint8_t>& frame) {
  if (frame.size() < 4096) frame.resize(4096);
  size_t have = 0, want = 4;
  while (have < want) {
    ssize_t got = PollingReceive(fd, frame.data() + have, frame.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
    if (want == 4 && have >= 4) {
      want = 4 + static_cast<size_t>(GetU32(frame.data()));
      if (want > wire::kMaxFrame) return false;
      if (frame.size() < want) frame.resize(want);
    }
  }
  if (have != want) return false;  // more than one frame: not a peer of ours
  frame.resize(want);
  return true;
}

// Asks the server on fd a question of kind (wire::kKindHello or
// wire::kKindMultiplexTest). TRUE with the answer's AL when the peer answered
// as a record manager with the interface identifier.
inline bool AskServer(int fd, uint8_t kind, uint8_t& al) {
  wire::Request request;
  request.kind = kind;
  std::vector<uint8_t> frame;
  wire::EncodeRequest(request, frame);
  if (!SendAll(fd, frame.data(), frame.size()) || !ReceiveFrame(fd, frame)) return false;
  wire::Answer answer;
  if (!wire::DecodeAnswer(frame, answer) || answer.kind != kind ||
      answer.interface_id != wire::kInterfaceId)
    return false;
  al = answer.al;
  return true;
}

// TRUE when a record manager of this user answers a hello on path. A server
// that takes the connection but does not answer within a second (it is
// stopping, or hung) does not count.
inline bool ServerAnswers(const std::string& path) {
  int fd = ConnectTo(path);
  if (fd < 0) return false;
  timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  uint8_t al = 0;
  bool answers = PeerIsOwner(fd) && AskServer(fd, wire::kKindHello, al);
  close(fd);
  return answers;
}

}  // namespace recmgr
