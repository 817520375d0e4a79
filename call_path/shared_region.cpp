#include "call_path/shared_region.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "call_path/bytes.h"
#include "call_path/local_socket.h"

namespace recmgr::shm {

namespace {

// F_SEAL_SEAL fixes the set of seals. Writing stays unsealed because both ends write into the
// region.
constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

uint8_t* MapShared(int fd, size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

// The operations are passed without FUTEX_PRIVATE_FLAG, which would limit a wake to waiters of the
// same process.
long Futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

constexpr size_t kMarkSize = 4096;
static_assert(sizeof(pthread_mutex_t) <= kMarkSize);
// A mark is sealed against every writable mapping made after the server's
// own, and against changes of its size and seals.
constexpr unsigned kMarkSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;

pthread_mutex_t* MarkMutex(uint8_t* mark) { return reinterpret_cast<pthread_mutex_t*>(mark); }

// The server's side of a mark: a page holding a robust mutex that this
// thread locks and keeps. The memfd and its writable mapping; -1, with
// nothing mapped or held, where it cannot be made or sealed.
int MakeMark(uint8_t*& mark, bool& held) {
  mark = nullptr;
  held = false;
  int fd =
      static_cast<int>(syscall(SYS_memfd_create, "recmgr-mark", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd < 0) return -1;
  // A new memfd is empty, so it gets its length before the mapping is touched; access beyond the
  // end of the file would raise SIGBUS.
  if (ftruncate(fd, static_cast<off_t>(kMarkSize)) != 0 ||
      (mark = MapShared(fd, kMarkSize)) == nullptr) {
    close(fd);
    return -1;
  }
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  // Robust makes the kernel mark the lock word when the owning thread ends without unlocking.
  // Ownership belongs to the thread, not the process, so the thread that calls Create has to live
  // as long as the region is served.
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  held = pthread_mutex_init(MarkMutex(mark), &attributes) == 0 &&
         pthread_mutex_lock(MarkMutex(mark)) == 0;
  pthread_mutexattr_destroy(&attributes);
  // Sealed only once locked: from now on nobody maps it writable, this
  // mapping aside.
  if (!held || fcntl(fd, F_ADD_SEALS, kMarkSeals) != 0) {
    if (held) pthread_mutex_unlock(MarkMutex(mark));
    held = false;
    munmap(mark, kMarkSize);
    mark = nullptr;
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Region::~Region() { Unmap(); }

// May run repeatedly, and Create, Map and MapPrivate all begin with it. Only the owning thread can
// unlock a robust mutex, so on the server's side this belongs on the thread that called Create.
// The unlock also sets the lock word to 0, which a client's ServerAlive reads as the server having
// let go.
void Region::Unmap() {
  // Let go before the memory goes: the system walks the held robust mutexes
  // when the thread ends.
  if (holds_mark_) pthread_mutex_unlock(MarkMutex(mark_));
  holds_mark_ = false;
  if (mark_ != nullptr) munmap(mark_, kMarkSize);
  mark_ = nullptr;
  server_gone_ = false;
  if (base_ != nullptr) munmap(base_, size_);
  base_ = nullptr;
  size_ = 0;
}

bool Region::Create(int& fd, int& mark_fd) {
  Unmap();
  mark_fd = -1;
  fd = static_cast<int>(syscall(SYS_memfd_create, "recmgr-call", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd < 0) return false;
  if (ftruncate(fd, static_cast<off_t>(kRegionSize)) != 0 || fcntl(fd, F_ADD_SEALS, kSeals) != 0 ||
      (base_ = MapShared(fd, kRegionSize)) == nullptr) {
    close(fd);
    fd = -1;
    return false;
  }
  size_ = kRegionSize;
  // Starts at 1 so that a client's very first request writes the eventfd, even before the server
  // has looked at the region. The other words start at 0, as new memfd pages are zero-filled.
  word(&RegionState::server_asleep).store(1);
  // A failed mark does not fail Create: mark_fd is then -1 and the region works without one.
  mark_fd = MakeMark(mark_, holds_mark_);
  return true;
}

bool Region::ServerAlive() {
  if (server_gone_ || base_ == nullptr || mark_ == nullptr) return false;
  // The word of the mutex holds its owner's thread id while the server holds
  // it: 0 once it let go, and the system's owner-died bit once it died,
  // however it died. Read only: the mutex is never taken here.
  const int lock = __atomic_load_n(&MarkMutex(mark_)->__data.__lock, __ATOMIC_ACQUIRE);
  const auto word = static_cast<uint32_t>(lock);
  if ((word & FUTEX_TID_MASK) != 0 && (word & FUTEX_OWNER_DIED) == 0) return true;
  server_gone_ = true;
  return false;
}

bool Region::Map(int fd, int mark_fd) {
  Unmap();
  // The mark is taken only when nobody but the server can write it.
  if (mark_fd >= 0) {
    // F_GET_SEALS gives -1 for a file that cannot be sealed, and -1 has every bit set, so the sign
    // is tested before the seal bits.
    const int mark_seals = fcntl(mark_fd, F_GET_SEALS);
    struct stat mark_st;
    if (mark_seals >= 0 && (mark_seals & F_SEAL_FUTURE_WRITE) != 0 &&
        (mark_seals & F_SEAL_SHRINK) != 0 && fstat(mark_fd, &mark_st) == 0 &&
        mark_st.st_size >= static_cast<off_t>(kMarkSize)) {
      void* p = mmap(nullptr, kMarkSize, PROT_READ, MAP_SHARED, mark_fd, 0);
      if (p != MAP_FAILED) mark_ = static_cast<uint8_t*>(p);
    }
  }
  struct stat st;
  int seals = fcntl(fd, F_GET_SEALS);
  // The shrink seal is what makes the size check last: without it the file could be cut after
  // fstat and an access would then fault.
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || fstat(fd, &st) != 0 ||
      st.st_size < static_cast<off_t>(kBatchArea))
    return false;
  // Only two sizes are ever mapped. A file between kBatchArea and kRegionSize long is mapped to
  // kBatchArea, and batch_area() then gives nullptr because size_ differs from kRegionSize.
  size_ = st.st_size >= static_cast<off_t>(kRegionSize) ? kRegionSize : kBatchArea;
  base_ = MapShared(fd, size_);
  if (base_ == nullptr) size_ = 0;
  return base_ != nullptr;
}

bool Region::MapPrivate() {
  Unmap();
  void* p = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  base_ = static_cast<uint8_t*>(p);
  size_ = kRegionSize;
  word(&RegionState::server_asleep).store(1);
  return true;
}

void CopyFrameOut(const uint8_t* area, std::vector<uint8_t>& out, size_t area_size) {
  if (area_size < 4) {
    out.clear();
    return;
  }
  // The first lines are taken in one go, length word and all, before the
  // length is known: every frame fills them, and the peer wrote them last,
  // so that fetching them one after the other would wait for the other
  // processor twice.
  // A copy of a constant length, which the compiler makes of a few wide
  // loads issued at once, wherever the area is long enough.
  uint8_t first[kFirstCopy];
  const size_t taken = std::min(area_size, kFirstCopy);
  if (taken == kFirstCopy)
    std::memcpy(first, area, kFirstCopy);
  else
    std::memcpy(first, area, taken);
  size_t size = 4 + static_cast<size_t>(GetU32(first));
  if (size > area_size) size = area_size;
  out.resize(size);
  std::memcpy(out.data(), first, std::min(size, taken));
  if (size > taken) std::memcpy(out.data() + taken, area + taken, size - taken);
}

bool TakeRequest(Region& region, uint32_t& served, std::vector<uint8_t>& copy) {
  uint32_t seq = region.word(&RegionState::request_seq).load(std::memory_order_acquire);
  // Tested for difference, not for greater, so the number may wrap round past 0.
  if (seq == served) return false;
  CopyFrameOut(region.request_area(), copy);
  served = seq;
  // Told only after the copy: a client that sees its number here knows that its request was read
  // out whole.
  region.word(&RegionState::taken_seq).store(seq, std::memory_order_release);
  return true;
}

bool TakeRequest(Region& region, uint32_t& served, RequestCopy& copy) {
  uint32_t seq = region.word(&RegionState::request_seq).load(std::memory_order_acquire);
  if (seq == served) return false;
  const uint8_t* area = region.request_area();
  // The first lines in one copy of constant length (CopyFrameOut tells why).
  std::memcpy(copy.first, area, kFirstCopy);
  copy.size = std::min(4 + static_cast<size_t>(GetU32(copy.first)), kAreaSize);
  constexpr size_t kBytesAt = wire::kRequestHead + wire::kPositionSize;
  if (copy.size > kFirstCopy) {
    copy.rest.resize(copy.size - kBytesAt);
    std::memcpy(copy.rest.data(), copy.first + kBytesAt, kFirstCopy - kBytesAt);
    std::memcpy(copy.rest.data() + (kFirstCopy - kBytesAt), area + kFirstCopy,
                copy.size - kFirstCopy);
  }
  served = seq;
  region.word(&RegionState::taken_seq).store(seq, std::memory_order_release);
  return true;
}

void PutAnswer(Region& region, uint32_t seq, std::span<const uint8_t> answer) {
  if (!answer.empty())
    std::memcpy(region.answer_area(), answer.data(), std::min(answer.size(), kAreaSize));
  AnswerReady(region, seq);
}

bool ArmWakeUp(Region& region, uint32_t served) {
  // The mirror image of PutAnswer: flag first, then look. The other way round, a request arriving
  // between the two steps would find the flag at 0 and wake nobody.
  region.word(&RegionState::server_asleep).store(1);
  return region.word(&RegionState::request_seq).load() != served;
}

bool FutexesAvailable() {
  static const bool available = [] {
    uint32_t word = 0;
    // Waking a word nobody waits on returns 0 at once, so the probe has no effect. Only ENOSYS
    // counts as missing, and the result is kept for the life of the process.
    return Futex(&word, FUTEX_WAKE, 1, nullptr) >= 0 || errno != ENOSYS;
  }();
  return available;
}

void FutexWait(uint32_t* word, uint32_t expected, long timeout_us) {
  // Split because tv_nsec must stay below one second: 1500000 microseconds become 1 s and
  // 500000000 ns.
  timespec timeout{timeout_us / 1000000, (timeout_us % 1000000) * 1000};
  // The result is dropped: a wake, a timeout, a signal and a word that already differs all return
  // alike, so the caller has to read the word again.
  Futex(word, FUTEX_WAIT, expected, &timeout);
}

void FutexWake(uint32_t* word) { Futex(word, FUTEX_WAKE, 1, nullptr); }

bool SocketPathForced() {
  const char* setting = std::getenv("RECMGR_CALL_PATH");
  return setting != nullptr && std::strcmp(setting, "socket") == 0;
}

// max_us_ is declared before budget_us_ and so is initialized first; swapping the declarations
// would read it too early.
AdaptiveSpin::AdaptiveSpin() : max_us_(PollMicroseconds()), budget_us_(max_us_) {}

long DatabaseSpinMicroseconds() {
  static const long us = sysconf(_SC_NPROCESSORS_ONLN) > 2 ? 20 * PollMicroseconds() : 0L;
  return us;
}

namespace {
uint32_t* serving_word = nullptr;
uint32_t serving_seq = 0;
}  // namespace

void ServeCallOf(uint32_t* database_seq, uint32_t seq) {
  serving_word = database_seq;
  serving_seq = seq;
}

void WaitingOnDatabase() {
  if (serving_word != nullptr)
    std::atomic_ref<uint32_t>(*serving_word).store(serving_seq, std::memory_order_release);
}

bool SendFrameWithFds(int fd, std::span<const uint8_t> frame, std::span<const int> fds) {
  iovec io{const_cast<uint8_t*>(frame.data()), frame.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  if (!fds.empty() && fds.size() <= 4) {
    message.msg_control = control;
    // The buffer length includes the padding (CMSG_SPACE), while cmsg_len below does not
    // (CMSG_LEN); the receiver works out the number of descriptors from the latter.
    message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  }
  ssize_t sent;
  do {
    sent = sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent <= 0) return false;
  size_t done = static_cast<size_t>(sent);
  // The descriptors travel with the first bytes, so after a short send only the remaining bytes
  // follow, as plain data.
  return done == frame.size() || SendAll(fd, frame.data() + done, frame.size() - done);
}

bool ReceiveFrameWithFds(int fd, std::vector<uint8_t>& frame, std::vector<int>& fds,
                         size_t max_fds) {
  fds.clear();
  frame.resize(4096);
  iovec io{frame.data(), frame.size()};
  // Zeroed so that after a failed recvmsg the loop below finds no SCM_RIGHTS header. That loop
  // runs before the result is checked, so descriptors can be in fds even on FALSE, and the caller
  // has to close them.
  alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (fds.size() < max_fds)
        fds.push_back(received);
      else
        close(received);
    }
  }
  if (got < 4) return false;
  size_t have = static_cast<size_t>(got);
  size_t want = 4 + static_cast<size_t>(GetU32(frame.data()));
  // The limit is checked before the buffer grows to the peer's length. Bytes beyond the frame are
  // refused, as there is nowhere to keep them, so a sender must not put a second frame directly
  // behind this one.
  if (want > wire::kMaxFrame || have > want) return false;
  // Shrinks or grows the buffer to the exact frame and keeps the bytes already read; the loop then
  // fetches the rest.
  frame.resize(want);
  while (have < want) {
    ssize_t n = recv(fd, frame.data() + have, want - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace recmgr::shm
