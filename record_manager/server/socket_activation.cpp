/*
 * Takes over the listening socket that a service manager passed through the environment. The
 * variables are checked and removed first, then the descriptor itself is tested, and only a socket
 * that passes is given its flags and returned.
 */
#include "record_manager/server/socket_activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace recmgr {

namespace {

// The first descriptor a service manager passes.
constexpr int kFirstPassed = 3;

// A failed query gives -1, which equals none of the values it is compared with, so the socket is
// refused.
int IntOption(int fd, int level, int name) {
  int value = 0;
  socklen_t length = sizeof value;
  return getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

}  // namespace

int PassedListeningSocket(std::string& path, std::string& why) {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr) return -1;
  const bool ours = std::strtol(pid, nullptr, 10) == static_cast<long>(getpid());
  const long count = std::strtol(fds, nullptr, 10);
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!ours) return -1;  // meant for the process that started this one
  if (count != 1) {
    why = "the service manager passed " + std::string(fds) + " sockets; one is served";
    return kUnusablePassedSocket;
  }
  const int fd = kFirstPassed;
  sockaddr_un address{};
  socklen_t length = sizeof address;
  // The length is tested before sun_path is read, since an unbound socket has no path bytes; a
  // leading NUL marks an abstract name, which has no file.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sun_family != AF_UNIX || IntOption(fd, SOL_SOCKET, SO_TYPE) != SOCK_STREAM ||
      IntOption(fd, SOL_SOCKET, SO_ACCEPTCONN) != 1 || length <= offsetof(sockaddr_un, sun_path) ||
      address.sun_path[0] == '\0') {
    why =
        "the socket passed by the service manager is not a listening Unix stream socket with a "
        "path";
    return kUnusablePassedSocket;
  }
  // A path may fill sun_path without a final NUL, so the search is bounded.
  path.assign(address.sun_path, strnlen(address.sun_path, sizeof address.sun_path));
  // The server accepts until no connection waits, so the socket must not block.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace recmgr
