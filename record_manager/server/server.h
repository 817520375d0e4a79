// The resident record manager: the server behind the Unix-domain socket.
//
// One thread serves every connection in turn, each call to its end before the
// next, so every call is atomic towards every other client. A connection is a
// Session: its files are closed when the client goes. The socket lives in a
// directory that only its user may enter, has mode 0600, and a peer of another
// user is refused. A lock file beside the socket ("<socket>.lock") lets one
// server at a time serve a path, so a second loader finds the first one and a
// stale socket left by a killed server is replaced safely.
//
// A client may take a shared region after its hello (call_path/
// shared_region.h); its calls then come through the region, and the server
// sleeps in epoll on the sockets and the regions' eventfds alike. A client
// that begins a frame on the socket and does not finish it within the read
// limit loses its connection; out of descriptors the server stops accepting
// a while instead of spinning. After Stop it closes the files and lets go of
// the socket path before it closes the client connections. A Stop that comes
// while other connections are open does not end the server under them: it
// answers 0 with the flag that it stays, serves on, and ends when its last
// connection has gone (a signal ends it at once).
//
// In the multi-user form (RECMGR_SHARED_SOCKET) the server answers the
// multi-user test with "M" and hands out process ids to the calls that ask
// for one.
#pragma once

#include <string>

namespace recmgr {

enum class ListenResult { kListening, kAlreadyRunning, kFailed };

class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes the socket path: makes its directory (mode 0700) when it is missing,
  // checks that it is private, takes the lock, binds and listens. why says
  // what failed, or which path is served already.
  ListenResult Listen(const std::string& socket_path, bool multi_user, std::string& why);
  // Serves until a Stop call, SIGTERM, SIGINT or SIGHUP; then closes every
  // file and removes the socket. Returns 0, or 1 when serving failed.
  int Run();

 private:
  struct Impl;
  Impl* impl_ = nullptr;
};

// FALSE, with why, when dir is not a directory of this user closed to others.
bool PrivateDirectory(const std::string& dir, std::string& why);

}  // namespace recmgr
