/*
 * Serves clients over a Unix socket from a single thread. Listen must succeed first: it checks the
 * directory, takes a lock, binds the socket and sets up epoll and the signal descriptor. Run then
 * waits for events, and Serve takes a connection's bytes through its input buffer, cuts them into
 * frames, has its session execute each call and queues the encoded answers for sending. All
 * sessions share one file table. A stop request or a signal sets the stopping flag, after which
 * Run sends the waiting answers and tears everything down.
 */
#include "record_manager/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>

#include "call_path/local_socket.h"
#include "call_path/protocol.h"
#include "record_manager/session.h"

namespace recmgr {

namespace {

// "/a/b/sock" gives "/a/b", "/sock" gives "/", and a bare "sock" gives ".".
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Owns its descriptor and closes it when destroyed. Input may end in part of a frame, which stays
// until the rest arrives; out_sent counts the bytes of out already sent. A process_id of 0 means
// that none has been given yet.
struct Connection {
  explicit Connection(int fd_in, FileTable& files) : fd(fd_in), session(files) {}
  ~Connection() { close(fd); }
  int fd;
  Session session;
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  size_t out_sent = 0;
  bool watching_output = false;
  uint16_t process_id = 0;
};

}  // namespace

// lstat does not follow a link, so a symbolic link in the directory's place is refused as not a
// directory. The mask 077 covers all group and other bits: mode 0750 leaves 050 and is refused,
// 0700 leaves 0.
bool PrivateDirectory(const std::string& dir, std::string& why) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    why = dir + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = dir + " is not a directory";
    return false;
  }
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    why = "the socket directory " + dir +
          " must belong to you and be closed to everyone else (mode 0700)";
    return false;
  }
  return true;
}

struct Server::Impl {
  std::string path;
  bool multi_user = false;
  int lock_fd = -1;
  int listen_fd = -1;
  int epoll_fd = -1;
  int signal_fd = -1;
  // Set once bind succeeded. Without it, a Listen that found another server running would remove
  // that server's socket on cleanup.
  bool socket_bound = false;
  FileTable files;
  std::map<int, std::unique_ptr<Connection>> connections;
  uint16_t last_process_id = 0;
  bool stopping = false;
  std::vector<uint8_t> scratch;

  ~Impl() {
    connections.clear();  // closes every file before the socket goes
    if (listen_fd >= 0) close(listen_fd);
    if (socket_bound) unlink(path.c_str());
    if (signal_fd >= 0) close(signal_fd);
    if (epoll_fd >= 0) close(epoll_fd);
    // The lock goes last: a new server that got it earlier could bind its own socket at this path,
    // and the unlink above would then remove that one.
    if (lock_fd >= 0) close(lock_fd);
  }

  void Watch(int fd, uint32_t events, bool change) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epoll_fd, change ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  }
  // Watches a connection for input, or for room to send while an answer waits.
  void WatchConnection(Connection& c) {
    // One direction is watched at a time. While an answer waits, input is not reported, so a
    // client that does not read its answers cannot make the output queue grow.
    bool sending = !c.out.empty();
    if (sending == c.watching_output) return;
    c.watching_output = sending;
    Watch(c.fd, sending ? EPOLLOUT : EPOLLIN, true);
  }

  void Accept() {
    for (;;) {
      // The listening socket does not block, so the loop takes every waiting client and ends when
      // accept4 fails.
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      // Only this user's programs may reach this user's files.
      if (!PeerIsOwner(fd)) {
        close(fd);
        continue;
      }
      connections[fd] = std::make_unique<Connection>(fd, files);
      Watch(fd, EPOLLIN, false);
    }
  }

  void Drop(int fd) {
    // Must come before the erase, which destroys the Connection and closes the descriptor.
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    connections.erase(fd);
  }

  // Sends what is queued; FALSE when the connection failed.
  bool Flush(Connection& c) {
    while (c.out_sent < c.out.size()) {
      ssize_t n = send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      // The socket is full: the rest stays queued from out_sent on, and the connection still
      // counts as good.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      c.out_sent += static_cast<size_t>(n);
    }
    c.out.clear();
    c.out_sent = 0;
    return true;
  }

  // Answers one request frame; FALSE when the frame is not one of ours.
  bool Answer(Connection& c, std::span<const uint8_t> frame) {
    wire::Request request;
    if (!wire::DecodeRequest(frame, request) || request.interface_id != wire::kInterfaceId)
      return false;
    wire::Answer answer;
    answer.kind = request.kind;
    // Declared outside the branches because answer.position points into it until EncodeAnswer has
    // run.
    recmgr::Answer result;
    if (request.kind == wire::kKindMultiplexTest) {
      answer.al = multi_user ? wire::kMultiUserMark : 0;
    } else if (request.kind == wire::kKindCall) {
      if (request.multiplex == wire::kMultiplexFirst) {
        if (c.process_id == 0) {
          // Skips 0 when the 16-bit counter wraps: after 65535 comes 1. A connection that asks
          // again as first keeps the number it has.
          if (++last_process_id == 0) ++last_process_id;
          c.process_id = last_process_id;
        }
        answer.process_id = c.process_id;
      } else if (request.multiplex == wire::kMultiplexAgain) {
        answer.process_id = request.process_id;
      }
      Call call;
      call.op = request.op;
      call.key_number = request.key_number;
      call.data_length = request.data_length;
      call.data_capacity = request.data_capacity;
      call.key_capacity = request.key_capacity;
      call.data = request.data;
      call.key = request.key;
      call.name = request.name;
      call.cwd = request.cwd;
      std::memcpy(call.position.data(), request.position, kPositionBlockSize);
      c.session.Execute(call, result);
      answer.status = result.status;
      answer.data_length = result.data_length;
      answer.position = result.position.data();
      answer.data = result.data;
      answer.key = result.key;
      if (c.session.stop_requested()) stopping = true;
    } else if (request.kind != wire::kKindHello) {
      return false;
    }
    wire::EncodeAnswer(answer, scratch);
    c.out.insert(c.out.end(), scratch.begin(), scratch.end());
    return true;
  }

  // Reads what the connection has sent and answers every whole request.
  // TRUE when bytes came in.
  bool Serve(int fd) {
    auto it = connections.find(fd);
    if (it == connections.end()) return false;
    Connection& c = *it->second;
    bool open = Flush(c);
    bool got = false;
    // New requests are read only once earlier answers have gone out completely.
    if (open && c.out.empty()) {
      uint8_t buffer[16384];
      for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
          open = false;
          break;
        }
        c.in.insert(c.in.end(), buffer, buffer + n);
        got = true;
        // A short read has emptied the socket; epoll reports what comes later.
        if (static_cast<size_t>(n) < sizeof buffer) break;
      }
      size_t used = 0;
      while (open && c.in.size() - used >= 4) {
        // The length prefix does not count its own 4 bytes: a prefix of 12 means a frame of 16. A
        // frame above kMaxFrame ends the connection before its body is waited for.
        size_t length = 4 + static_cast<size_t>(GetU32(c.in.data() + used));
        if (length > wire::kMaxFrame) open = false;
        if (!open || c.in.size() - used < length) break;
        open = Answer(c, std::span(c.in.data() + used, length));
        used += length;
        if (stopping) break;
      }
      // Answered frames are removed in one go after the loop, so the frame handed to Answer stays
      // in place while it is worked on. An incomplete frame moves to the front.
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(used));
      if (open) open = Flush(c);
    }
    if (!open) {
      Drop(fd);
      return got;
    }
    WatchConnection(c);
    return got;
  }

  // The answer to Stop reaches its caller before the server goes.
  void FinishStop() {
    for (auto& [fd, c] : connections) {
      if (c->out.empty()) continue;
      int flags = fcntl(fd, F_GETFL);
      // The sockets were accepted non-blocking; made blocking here, a send waits for room, but for
      // at most a second before it gives up, so a client that does not read cannot hold up the
      // stop for good.
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      timeval limit{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      SendAll(fd, c->out.data() + c->out_sent, c->out.size() - c->out_sent);
    }
  }
};

Server::~Server() { delete impl_; }

ListenResult Server::Listen(const std::string& socket_path, bool multi_user, std::string& why) {
  delete impl_;
  impl_ = new Impl;
  Impl& s = *impl_;
  s.path = socket_path;
  s.multi_user = multi_user;
  sockaddr_un address;
  if (!FillAddress(socket_path, address)) {
    why = "the socket path \"" + socket_path + "\" is empty or too long";
    return ListenResult::kFailed;
  }
  const std::string dir = DirectoryOf(socket_path);
  // Makes the last component only, so the parent must exist. A directory already there is accepted
  // here and then judged by PrivateDirectory.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "cannot make the socket directory " + dir + ": " + std::strerror(errno);
    return ListenResult::kFailed;
  }
  if (!PrivateDirectory(dir, why)) return ListenResult::kFailed;

  const std::string lock = socket_path + ".lock";
  s.lock_fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (s.lock_fd < 0) {
    why = "cannot open " + lock + ": " + std::strerror(errno);
    return ListenResult::kFailed;
  }
  // The kernel drops this lock when its holder dies, so a lock file left behind does not block the
  // next start. The file itself is never removed.
  if (flock(s.lock_fd, LOCK_EX | LOCK_NB) != 0) {
    why = "a record manager is already running on " + socket_path;
    return ListenResult::kAlreadyRunning;
  }
  // Holding the lock, a socket still there was left by a server that died.
  struct stat st;
  if (lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      why = socket_path + " exists and is not a socket";
      return ListenResult::kFailed;
    }
    unlink(socket_path.c_str());
  }
  s.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Makes bind create the socket with mode 0600 from the start (0777 without 0177). The mask
  // belongs to the whole process and is put back right after.
  mode_t old_mask = umask(0177);
  int rc = s.listen_fd < 0
               ? -1
               : bind(s.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  umask(old_mask);
  if (rc != 0) {
    why = "cannot bind " + socket_path + ": " + std::strerror(errno);
    return ListenResult::kFailed;
  }
  s.socket_bound = true;
  if (chmod(socket_path.c_str(), 0600) != 0 || listen(s.listen_fd, 64) != 0) {
    why = "cannot listen on " + socket_path + ": " + std::strerror(errno);
    return ListenResult::kFailed;
  }
  s.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // Blocked, these signals no longer end the process by default but wait to be reported through
  // signal_fd, so a stop goes through Run's orderly end.
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  s.signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (s.epoll_fd < 0 || s.signal_fd < 0) {
    why = std::string("cannot wait for clients: ") + std::strerror(errno);
    return ListenResult::kFailed;
  }
  signal(SIGPIPE, SIG_IGN);
  s.Watch(s.listen_fd, EPOLLIN, false);
  s.Watch(s.signal_fd, EPOLLIN, false);
  return ListenResult::kListening;
}

int Server::Run() {
  if (impl_ == nullptr || impl_->epoll_fd < 0) return 1;
  Impl& s = *impl_;
  epoll_event events[64];
  timespec last_call{0, 0};
  int recent = -1;  // the connection of the last call
  while (!s.stopping) {
    // Right after a call the same client's next call is likely near: poll its
    // connection a short while before sleeping, looking at the others now
    // and then.
    int n = 0;
    for (unsigned round = 1;
         recent >= 0 && !s.stopping && MicrosecondsSince(last_call) < PollMicroseconds(); ++round) {
      if (s.Serve(recent)) clock_gettime(CLOCK_MONOTONIC, &last_call);
      // Serve may have dropped the connection, even in the call that made it recent. Its number
      // must not be polled on, as the next client accepted may get it.
      if (s.connections.count(recent) == 0) recent = -1;
      // Every eighth round looks at all descriptors without waiting. Events found here leave the
      // loop with n set and are handled below without a second wait.
      if (round % 8 == 0 && (n = epoll_wait(s.epoll_fd, events, 64, 0)) != 0) break;
    }
    if (s.stopping) break;
    // Changes waiting for their group commit are committed within a few
    // milliseconds of going quiet.
    if (n == 0) n = epoll_wait(s.epoll_fd, events, 64, s.files.Settle(false) ? 1 : -1);
    if (n == 0) s.files.Settle(false);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    for (int i = 0; i < n && !s.stopping; ++i) {
      int fd = events[i].data.fd;
      if (fd == s.listen_fd) {
        s.Accept();
      } else if (fd == s.signal_fd) {
        // The signal is not read from the descriptor, since any of the three ends the loop.
        s.stopping = true;
      } else if (s.Serve(fd)) {
        recent = fd;
        clock_gettime(CLOCK_MONOTONIC, &last_call);
      }
    }
  }
  s.FinishStop();
  close(s.listen_fd);  // no new client from here on
  s.listen_fd = -1;
  delete impl_;
  impl_ = nullptr;
  return 0;
}

}  // namespace recmgr
