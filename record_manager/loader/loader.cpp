/*
 * Forks a child that detaches itself, listens on the socket and serves, while the parent waits on
 * a pipe to learn how that went. The child sends one letter followed by whatever reason Listen
 * gave, then closes its end, which ends the parent's read loop. The parent turns the letter into
 * its return value and prints the reason when the server is not ready.
 */
#include "record_manager/loader/loader.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "call_path/local_socket.h"
#include "record_manager/server/server.h"

namespace recmgr {

namespace {

// What the server tells the loader through the start-up pipe.
constexpr char kReady = 'R';
constexpr char kAlready = 'A';
constexpr char kFailed = 'E';

// An empty range is skipped: with report at 3, the first call asks for 3 to 2 and closes nothing.
void CloseFrom(unsigned first, unsigned last) {
  if (first <= last) syscall(SYS_close_range, first, last, 0);
}

// The server side of the fork: never returns.
[[noreturn]] void StartServer(int report, const std::string& socket_path, bool multi_user) {
  setsid();
  // The caller's files stay the caller's.
  CloseFrom(3, static_cast<unsigned>(report) - 1);
  CloseFrom(static_cast<unsigned>(report) + 1, ~0U);
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
  if (chdir("/") != 0) {
    // Only to hold no directory of the caller; the server needs none.
  }
  Server server;
  std::string why;
  ListenResult listened = server.Listen(socket_path, multi_user, why);
  std::string message(1, listened == ListenResult::kListening        ? kReady
                         : listened == ListenResult::kAlreadyRunning ? kAlready
                                                                     : kFailed);
  message += why;
  // The socket is listening by now, so a client that connects as soon as the loader returns waits
  // in the backlog until Run accepts it.
  ssize_t written = write(report, message.data(), message.size());
  close(report);
  // _exit leaves alone the exit handlers and stdio buffers copied from the caller by the fork.
  if (listened != ListenResult::kListening || written <= 0) _exit(1);
  _exit(server.Run());
}

}  // namespace

int RunLoader(const std::string& socket_path, bool multi_user) {
  if (ServerAnswers(socket_path)) {
    std::fprintf(stderr, "recmgr: a record manager is already running on %s\n",
                 socket_path.c_str());
    return 0;
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    std::perror("recmgr: cannot start the record manager");
    return 1;
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("recmgr: cannot start the record manager");
    return 1;
  }
  if (pid == 0) {
    close(pipe_fds[0]);
    StartServer(pipe_fds[1], socket_path, multi_user);
  }
  // While the parent held a write end itself, read would never report end of file.
  close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  for (;;) {
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  // A child that dies before reporting closes the pipe by dying, so the loop ends with nothing
  // read.
  if (report.empty()) {
    std::fprintf(stderr, "recmgr: the record manager did not start\n");
    return 1;
  }
  if (report[0] == kReady) return 0;
  std::fprintf(stderr, "recmgr: %s\n", report.c_str() + 1);
  return report[0] == kAlready ? 0 : 1;
}

}  // namespace recmgr
