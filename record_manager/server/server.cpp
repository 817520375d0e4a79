#include "record_manager/server/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "call_path/local_socket.h"
#include "call_path/protocol.h"
#include "call_path/shared_region.h"
#include "record_manager/server/call_handler.h"
#include "record_manager/server/socket_activation.h"

namespace recmgr {

namespace {

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// How long a connection may take to send the rest of a frame it has begun
// (RECMGR_READ_TIMEOUT_MS sets another value): a client that announces more
// than it sends loses its connection instead of holding its files for ever.
long ReadTimeoutMs() {
  static const long ms = [] {
    const char* setting = std::getenv("RECMGR_READ_TIMEOUT_MS");
    long value = setting != nullptr && setting[0] != '\0' ? std::strtol(setting, nullptr, 10) : 0;
    return value > 0 ? value : 10000L;
  }();
  return ms;
}

// What the server holds for one connection at most: the requests read and
// not yet answered (one frame of the largest size, which it must hold whole
// to answer it), and the answers not yet sent (a client reads each answer
// before it sends the next request, and no answer is longer than a frame). A
// client that sends request after request without reading the answers passes
// the second bound and loses its connection; the others go on as before.
constexpr size_t kMaxUnanswered = wire::kMaxFrame;
constexpr size_t kMaxUnsent = size_t{1} << 20;
// A buffer that grew beyond this for a large record is given back once it is
// empty, so that an idle connection holds little.
constexpr size_t kKeptCapacity = size_t{64} << 10;

void GiveBackIfEmpty(std::vector<uint8_t>& buffer) {
  if (buffer.empty() && buffer.capacity() > kKeptCapacity) std::vector<uint8_t>().swap(buffer);
}

// How long the server stops accepting when it has no descriptor left for a
// new connection (unless a connection ends first).
constexpr long kAcceptPauseMs = 100;

// How often the server looks at its other connections while it spins on the
// region of the last caller.
constexpr long kSpinLookUs = 20;

struct Connection {
  Connection(int fd_in, FileTable& files, ServerState& state) : fd(fd_in), handler(files, state) {}
  ~Connection() {
    if (event_fd >= 0) close(event_fd);
    close(fd);
  }
  int fd;
  CallHandler handler;
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  size_t out_sent = 0;
  bool watching_output = false;
  timespec partial_since{0, 0};  // when the first bytes of a frame still incomplete came
  // The shared region, once the client took it.
  shm::Region region;
  int event_fd = -1;
  uint32_t served = 0;
  shm::RequestCopy request_copy;
};

timespec Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

// Microseconds from start to now.
long Since(const timespec& start, const timespec& now) {
  return (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000L;
}

// How long a new server waits for one that holds the lock but no longer
// answers: it is stopping, and lets go once its files are closed.
constexpr long kStoppingWaitMs = 10000;

// Takes the lock of socket_path's server: kListening once this server holds
// it, kAlreadyRunning when another server holds it and answers, kFailed when
// one holds it and still does not answer after kStoppingWaitMs.
ListenResult TakeLock(int lock_fd, const std::string& socket_path) {
  const timespec start = Now();
  while (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || ServerAnswers(socket_path)) return ListenResult::kAlreadyRunning;
    if (MicrosecondsSince(start) / 1000 >= kStoppingWaitMs) return ListenResult::kFailed;
    timespec pause{0, 10'000'000};
    nanosleep(&pause, nullptr);
  }
  return ListenResult::kListening;
}

}  // namespace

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
  int lock_fd = -1;
  int listen_fd = -1;
  int epoll_fd = -1;
  int signal_fd = -1;
  bool socket_bound = false;
  FileTable files;
  ServerState state;
  std::map<int, std::unique_ptr<Connection>> connections;
  std::map<int, int> wakers;  // a region's eventfd → its connection's socket
  bool accepting = true;
  timespec accept_paused_at{0, 0};
  std::vector<uint8_t> scratch;
  // The connections with a region, gathered before the server sleeps; kept,
  // so that going to sleep after a call allocates nothing.
  std::vector<int> regions;

  // The order matters to the next server: the files are closed and the socket
  // path let go before the clients see their connections end, so that a
  // client that waits for that end after Stop finds the way clear.
  ~Impl() {
    for (auto& [fd, c] : connections) c->handler.session().CloseAll();
    if (listen_fd >= 0) close(listen_fd);
    if (socket_bound) unlink(path.c_str());
    if (lock_fd >= 0) close(lock_fd);
    connections.clear();
    if (signal_fd >= 0) close(signal_fd);
    if (epoll_fd >= 0) close(epoll_fd);
  }

  void Watch(int fd, uint32_t events, bool change) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epoll_fd, change ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  }
  // Watches a connection for input, or for room to send while an answer waits.
  void WatchConnection(Connection& c) {
    bool sending = !c.out.empty();
    if (sending == c.watching_output) return;
    c.watching_output = sending;
    Watch(c.fd, sending ? EPOLLOUT : EPOLLIN, true);
  }

  void Accept() {
    for (;;) {
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors the listening socket stays readable: leave it
        // alone a while (or until a connection ends) instead of spinning on
        // it; the clients wait in the backlog meanwhile.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
          accepting = false;
          accept_paused_at = Now();
        }
        return;
      }
      // Only this user's programs may reach this user's files.
      if (!PeerIsOwner(fd)) {
        close(fd);
        continue;
      }
      connections[fd] = std::make_unique<Connection>(fd, files, state);
      state.connections = connections.size();
      Watch(fd, EPOLLIN, false);
    }
  }
  void ResumeAccepting() {
    if (accepting || listen_fd < 0) return;
    accepting = true;
    Watch(listen_fd, EPOLLIN, false);
  }

  void Drop(int fd) {
    auto it = connections.find(fd);
    if (it == connections.end()) return;
    if (it->second->event_fd >= 0) {
      epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->second->event_fd, nullptr);
      wakers.erase(it->second->event_fd);
    }
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    connections.erase(it);
    state.connections = connections.size();
    // A Stop that came while others used the server takes effect once the
    // last of them has gone.
    if (state.stop_when_alone && connections.empty()) state.stopping = true;
    ResumeAccepting();
  }

  // Sends what is queued; FALSE when the connection failed.
  bool Flush(Connection& c) {
    while (c.out_sent < c.out.size()) {
      ssize_t n = send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      c.out_sent += static_cast<size_t>(n);
    }
    c.out.clear();
    c.out_sent = 0;
    GiveBackIfEmpty(c.out);
    return true;
  }

  // After an answer was queued: FALSE when what waits to be sent to c passes
  // its bound even after sending what the socket takes now.
  bool WithinBound(Connection& c) {
    if (c.out.size() - c.out_sent <= kMaxUnsent) return true;
    if (!Flush(c)) return false;
    if (c.out_sent > 0) {
      c.out.erase(c.out.begin(), c.out.begin() + static_cast<ptrdiff_t>(c.out_sent));
      c.out_sent = 0;
    }
    return c.out.size() <= kMaxUnsent;
  }

  // The answer to a request for the shared region: the region's memfd and
  // an eventfd go with it. Declined (the calls stay on the socket) where the
  // system has no memfd or futexes, on RECMGR_CALL_PATH=socket, when the
  // connection has one already, or when answers wait to be sent.
  void OfferRegion(Connection& c) {
    int memfd = -1, event_fd = -1, mark_fd = -1;
    bool offer = !shm::SocketPathForced() && shm::FutexesAvailable() && !c.region.mapped() &&
                 c.out.empty() && c.region.Create(memfd, mark_fd);
    if (offer) {
      event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      offer = event_fd >= 0;
    }
    wire::Answer answer;
    answer.kind = wire::kKindSharedRegion;
    answer.al = offer ? 1 : 0;
    wire::EncodeAnswer(answer, scratch);
    if (!offer) {
      c.region.Unmap();
      c.out.insert(c.out.end(), scratch.begin(), scratch.end());
    } else {
      const int fds[3] = {memfd, event_fd, mark_fd};
      if (shm::SendFrameWithFds(c.fd, scratch, std::span<const int>(fds, mark_fd >= 0 ? 3 : 2))) {
        c.event_fd = event_fd;
        c.served = 0;
        wakers[event_fd] = c.fd;
        Watch(event_fd, EPOLLIN, false);
        event_fd = -1;
      } else {
        c.region.Unmap();
      }
    }
    if (memfd >= 0) close(memfd);  // the mapping stays
    if (mark_fd >= 0) close(mark_fd);
    if (event_fd >= 0) close(event_fd);
  }

  // Raises the epoch of a client that holds a batch and forgets the batch.
  static void EndReadAhead(Connection& c) {
    c.handler.DropReadAhead();
    c.region.word(&shm::RegionState::epoch).fetch_add(1, std::memory_order_release);
  }

  // After by's call (nullptr: a signal), before its answer goes out: the
  // other clients whose batch is of the file that call changed (all of them
  // once the server stops) must not answer from it any more.
  void TellReadAheads(const Connection* by) {
    const DataFile* changed = by != nullptr ? by->handler.changed_file() : nullptr;
    if (changed == nullptr && !state.stopping) return;
    const int own = by != nullptr && by->handler.read_ahead_file() != nullptr ? 1 : 0;
    if (state.read_aheads <= own) return;
    for (auto& [fd, c] : connections) {
      const DataFile* file = c->handler.read_ahead_file();
      if (c.get() != by && file != nullptr && (state.stopping || file == changed)) EndReadAhead(*c);
    }
  }

  // Answers the request waiting in c's region, if any. TRUE when there was
  // one; a request that is not one of ours drops the connection (dropped).
  bool ServeRegion(Connection& c, bool& dropped) {
    dropped = false;
    if (!c.region.mapped() || !shm::TakeRequest(c.region, c.served, c.request_copy)) return false;
    // The client's words: whatever it wrote there only decides whether and
    // at which epoch its own answers come with a batch.
    ReadAheadAsk ask;
    ask.seq = c.served;
    ask.epoch = c.region.word(&shm::RegionState::epoch).load(std::memory_order_relaxed);
    const bool ahead =
        c.region.word(&shm::RegionState::read_ahead).load(std::memory_order_relaxed) == 1;
    // An engine that waits on a database server for this call says so in
    // the client's region, so that the client spins for it a while longer.
    shm::ServeCallOf(&c.region.state()->database_seq, c.served);
    // Decoded where it was taken, answered straight into the answer area.
    wire::Request request;
    const bool decoded = shm::DecodeTakenRequest(c.request_copy, request);
    const bool answered = c.handler.AnswerDecoded(
        decoded, request, FrameOut(c.region.answer_area(), shm::kAreaSize), ahead ? &ask : nullptr);
    shm::ServeCallOf(nullptr, 0);
    if (!answered) {
      dropped = true;
      Drop(c.fd);
      return true;
    }
    TellReadAheads(&c);
    if (c.handler.read_ahead_started())
      c.region.word(&shm::RegionState::published).store(0, std::memory_order_relaxed);
    shm::AnswerReady(c.region, c.served);
    return true;
  }

  // The server leaves fd's walk to serve another client: its client is told
  // not to wait for more answers of the batch.
  void EndReadAheadGrowth(int fd) {
    auto it = connections.find(fd);
    uint32_t published = 0;
    if (it != connections.end() && it->second->region.mapped() &&
        it->second->handler.EndReadAheadGrowth(published))
      it->second->region.word(&shm::RegionState::published)
          .store(published, std::memory_order_release);
  }

  // One more answer of c's read-ahead into its batch area, published once it
  // is whole (or the word that no more come). FALSE when there was nothing
  // more to work out.
  static bool ReadAheadStep(Connection& c) {
    uint8_t* area = c.region.batch_area();
    uint32_t published = 0;
    if (area == nullptr ||
        !c.handler.ReadAheadStep(std::span(area, shm::kBatchAreaSize), published))
      return false;
    c.region.word(&shm::RegionState::published).store(published, std::memory_order_release);
    return true;
  }

  // Reads what the connection has sent over the socket and answers every
  // whole request. TRUE when bytes came in.
  bool Serve(int fd) {
    auto it = connections.find(fd);
    if (it == connections.end()) return false;
    Connection& c = *it->second;
    bool open = Flush(c);
    bool got = false;
    if (open && c.out.empty()) {
      uint8_t buffer[16384];
      // No more is read than one frame of the largest size; the rest waits
      // in the socket until these requests are answered.
      while (c.in.size() < kMaxUnanswered) {
        const size_t room = std::min(sizeof buffer, kMaxUnanswered - c.in.size());
        ssize_t n = recv(fd, buffer, room, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
          open = false;
          break;
        }
        if (c.in.empty()) c.partial_since = Now();
        const size_t need = c.in.size() + static_cast<size_t>(n);
        if (c.in.capacity() < need)
          c.in.reserve(std::min(kMaxUnanswered, std::max(need, 2 * c.in.capacity())));
        c.in.insert(c.in.end(), buffer, buffer + n);
        got = true;
        // A short read has emptied the socket; epoll reports what comes later.
        if (static_cast<size_t>(n) < room) break;
      }
      size_t used = 0, length = 0;
      while (open && (open = NextFrame(std::span(c.in).subspan(used), length)) && length > 0) {
        std::span<const uint8_t> frame(c.in.data() + used, length);
        if (frame.size() > 4 && frame[4] == wire::kKindSharedRegion) {
          OfferRegion(c);
        } else {
          open = c.handler.Answer(frame, scratch);
          if (open) TellReadAheads(&c);
          c.out.insert(c.out.end(), scratch.begin(), scratch.end());
          if (open) open = WithinBound(c);
        }
        used += length;
        if (state.stopping) break;
      }
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(used));
      GiveBackIfEmpty(c.in);
      if (used > 0 && !c.in.empty()) c.partial_since = Now();
      if (open) open = Flush(c);
    }
    if (!open) {
      Drop(fd);
      return got;
    }
    WatchConnection(c);
    return got;
  }

  // Drops the connections that began a frame and did not finish it in time;
  // the milliseconds until the next such limit (-1: none).
  int DropSlowSenders() {
    long next = -1;
    std::vector<int> slow;
    for (auto& [fd, c] : connections) {
      if (c->in.empty()) continue;
      long left = ReadTimeoutMs() - MicrosecondsSince(c->partial_since) / 1000;
      if (left <= 0)
        slow.push_back(fd);
      else if (next < 0 || left < next)
        next = left;
    }
    for (int fd : slow) Drop(fd);
    return static_cast<int>(next);
  }

  // How long the server may sleep: until a slow sender's limit or the end of
  // a pause in accepting.
  int SleepLimitMs() {
    int limit = DropSlowSenders();
    if (!accepting) {
      long left = kAcceptPauseMs - MicrosecondsSince(accept_paused_at) / 1000;
      if (left <= 0) {
        ResumeAccepting();
      } else if (limit < 0 || left < limit) {
        limit = static_cast<int>(left);
      }
    }
    return limit;
  }

  // The answer to Stop reaches its caller before the server goes.
  void FinishStop() {
    for (auto& [fd, c] : connections) {
      if (c->out.empty()) continue;
      int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      timeval limit{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      SendAll(fd, c->out.data() + c->out_sent, c->out.size() - c->out_sent);
    }
  }
};

Server::~Server() { delete impl_; }

ListenResult Server::Listen(const std::string& asked_path, bool multi_user, std::string& why) {
  delete impl_;
  impl_ = new Impl;
  Impl& s = *impl_;
  // Each data file this server opens is its alone while it is open.
  DataFile::SetServing(true);
  // Started through socket activation, the server serves the socket it was
  // passed, bound and listening already, and leaves it to the service manager.
  std::string passed_path;
  const int passed = PassedListeningSocket(passed_path, why);
  if (passed == kUnusablePassedSocket) return ListenResult::kFailed;
  const std::string& socket_path = passed >= 0 ? passed_path : asked_path;
  s.path = socket_path;
  s.state.multi_user = multi_user;
  sockaddr_un address;
  if (!FillAddress(socket_path, address)) {
    why = "the socket path \"" + socket_path + "\" is empty or too long";
    return ListenResult::kFailed;
  }
  const std::string dir = DirectoryOf(socket_path);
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
  ListenResult locked = TakeLock(s.lock_fd, socket_path);
  if (locked == ListenResult::kAlreadyRunning) {
    why = "a record manager is already running on " + socket_path;
    return locked;
  }
  if (locked == ListenResult::kFailed) {
    why = "a record manager holds " + lock + " but does not answer";
    return locked;
  }
  // Holding the lock, a socket still there was left by a server that died.
  struct stat st;
  if (passed < 0 && lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      why = socket_path + " exists and is not a socket";
      return ListenResult::kFailed;
    }
    unlink(socket_path.c_str());
  }
  s.listen_fd =
      passed >= 0 ? passed : socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  mode_t old_mask = umask(0177);
  int rc = passed >= 0 ? 0
           : s.listen_fd < 0
               ? -1
               : bind(s.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  umask(old_mask);
  if (rc != 0) {
    why = "cannot bind " + socket_path + ": " + std::strerror(errno);
    return ListenResult::kFailed;
  }
  s.socket_bound = passed < 0;
  if (passed < 0 && (chmod(socket_path.c_str(), 0600) != 0 || listen(s.listen_fd, 64) != 0)) {
    why = "cannot listen on " + socket_path + ": " + std::strerror(errno);
    return ListenResult::kFailed;
  }
  s.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  s.signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (s.epoll_fd < 0 || s.signal_fd < 0) {
    why = std::string("cannot wait for clients: ") + std::strerror(errno);
    return ListenResult::kFailed;
  }
  signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit (RLIMIT_FSIZE) fails with EFBIG, which
  // the engines answer as a full disk, instead of ending the server.
  signal(SIGXFSZ, SIG_IGN);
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
  // Serves recent's next request if it is there; FALSE when there was none
  // (recent is -1 when the connection ended). On a region it first watches
  // the request word a few rounds: that costs no system call.
  bool region_recent = false;  // recent's calls come through its region
  auto serve_recent = [&] {
    auto it = s.connections.find(recent);
    if (it == s.connections.end()) {
      recent = -1;
      return false;
    }
    Connection& c = *it->second;
    bool dropped = false, got;
    if (c.region.mapped()) {
      auto asked = c.region.word(&shm::RegionState::request_seq);
      // While the client is busy with the answers it has, the server works
      // out the next ones of its walk.
      if (asked.load(std::memory_order_acquire) == c.served && s.ReadAheadStep(c)) return true;
      for (int k = 0; k < 64 && asked.load(std::memory_order_acquire) == c.served; ++k) {
        shm::PrefetchFrame(c.region.request_area());
        shm::CpuRelax();
      }
      got = s.ServeRegion(c, dropped);
    } else {
      got = s.Serve(recent);
      dropped = s.connections.count(recent) == 0;
    }
    if (dropped)
      recent = -1;
    else
      region_recent = c.region.mapped();
    return got;
  };
  // Before the server stops looking at a region, its client is told to wake
  // the server; a request that came in meanwhile is served at once.
  auto arm = [&](int fd) {
    auto it = s.connections.find(fd);
    if (it == s.connections.end() || !it->second->region.mapped()) return false;
    bool dropped = false;
    return shm::ArmWakeUp(it->second->region, it->second->served) &&
           s.ServeRegion(*it->second, dropped) && !dropped;
  };
  auto became_recent = [&](int fd) {
    if (recent >= 0 && recent != fd) {
      s.EndReadAheadGrowth(recent);
      arm(recent);
    }
    recent = fd;
    clock_gettime(CLOCK_MONOTONIC, &last_call);
  };
  while (!s.state.stopping) {
    // Right after a call the same client's next call is likely near: look at
    // its connection a short while before sleeping, and at the others now
    // and then.
    // The clock is read once a round (a read costs about as much as the
    // rest of a call's way through the server): a call served in a round
    // counts as made at the start of the next one.
    int n = 0;
    timespec looked = Now();
    bool served_last = false;
    for (unsigned round = 1; recent >= 0 && !s.state.stopping; ++round) {
      const timespec now = Now();
      if (served_last)
        last_call = now;
      else if (Since(last_call, now) >= PollMicroseconds())
        break;
      served_last = serve_recent();
      if (recent < 0) break;
      // A look at a region costs nothing, a look at the others a system call.
      bool look = region_recent ? Since(looked, now) >= kSpinLookUs : round % 8 == 0;
      if (look) {
        looked = now;
        if ((n = epoll_wait(s.epoll_fd, events, 64, 0)) != 0) break;
      }
    }
    if (served_last) clock_gettime(CLOCK_MONOTONIC, &last_call);
    if (s.state.stopping) break;
    if (n == 0) {
      // The last caller's walk still has answers to work out (the server
      // was held up elsewhere a while): back to it rather than to sleep.
      auto last = s.connections.find(recent);
      if (last != s.connections.end() && last->second->region.mapped() &&
          last->second->handler.read_ahead_pending()) {
        clock_gettime(CLOCK_MONOTONIC, &last_call);
        continue;
      }
      // Arming may serve a request and drop its connection: walk a copy of
      // the descriptors, never the table that a drop changes.
      bool served = false;
      std::vector<int>& regions = s.regions;
      regions.clear();
      for (auto& [fd, c] : s.connections)
        if (c->region.mapped()) regions.push_back(fd);
      for (int fd : regions) {
        if (arm(fd)) {
          served = true;
          became_recent(fd);
          break;
        }
      }
      if (served) continue;
      // Changes waiting for their group commit are committed within a few
      // milliseconds of going quiet.
      int limit = s.SleepLimitMs();
      if (s.files.Settle(false) && (limit < 0 || limit > 1)) limit = 1;
      n = epoll_wait(s.epoll_fd, events, 64, limit);
    }
    if (n == 0) s.files.Settle(false);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    for (int i = 0; i < n && !s.state.stopping; ++i) {
      int fd = events[i].data.fd;
      auto waker = s.wakers.find(fd);
      if (fd == s.listen_fd) {
        s.Accept();
      } else if (fd == s.signal_fd) {
        s.state.stopping = true;
        s.TellReadAheads(nullptr);
      } else if (waker != s.wakers.end()) {
        uint64_t count;
        if (read(fd, &count, sizeof count) < 0) {
          // Drained already: the request is looked for all the same.
        }
        int socket_fd = waker->second;
        bool dropped = false;
        if (s.ServeRegion(*s.connections[socket_fd], dropped) && !dropped) became_recent(socket_fd);
      } else if (s.Serve(fd)) {
        became_recent(fd);
      }
    }
    s.DropSlowSenders();
  }
  s.FinishStop();
  delete impl_;
  impl_ = nullptr;
  return 0;
}

}  // namespace recmgr
