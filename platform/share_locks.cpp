#include "platform/share_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/dos_files.h"
#include "platform/interrupts.h"
#include "platform/settings.h"

namespace platform {
namespace {

constexpr char kWaitSetting[] = "BOXSWEEP_LOCK_WAIT";
constexpr long kDefaultWaitMs = 30'000;
constexpr long kLongestWaitMs = 86'400'000;
constexpr uint16_t kInvalidAccessCode = 12;

// Seconds with up to three decimals: "30", "0.5", "0".
bool ParseSeconds(const char* text, long& ms) {
  // "0.25" adds 2 * 100 and 5 * 10, giving 250 ms; a fourth decimal finds the scale at 1 and is
  // refused.
  long whole = 0, fraction = 0, scale = 1000;
  const char* p = text;
  if (*p < '0' || *p > '9') return false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    whole = whole * 10 + (*p - '0');
    // Checked at each digit, so a long number is refused before it can overflow.
    if (whole > kLongestWaitMs / 1000) return false;
  }
  if (*p == '.') {
    ++p;
    if (*p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (scale == 1) return false;  // finer than a millisecond
      scale /= 10;
      fraction += (*p - '0') * scale;
    }
  }
  ms = whole * 1000 + fraction;
  // Checked again for the fraction: "86400.5" passes the loop but exceeds a day.
  return *p == '\0' && ms <= kLongestWaitMs;
}

void Sleep(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1'000'000};
  nanosleep(&t, nullptr);  // a signal cuts it short; the loop goes on
}

}  // namespace

std::chrono::milliseconds ShareWait() {
  static const long wait = [] {
    long ms = kDefaultWaitMs;
    const char* text = Setting(kWaitSetting);
    if (text != nullptr && !ParseSeconds(text, ms)) BadSetting(kWaitSetting, text);
    return ms;
  }();
  return std::chrono::milliseconds(wait);
}

uint16_t TakeShareLock(int fd, uint8_t access) {
  int operation = 0;
  switch (access & kShareMask) {
    case 0:
    case kDenyNone:
      return 0;
    case kDenyWrite:
      operation = LOCK_SH;
      break;
    case kDenyAll:
    case kDenyRead:
      operation = LOCK_EX;
      break;
    default:
      return kInvalidAccessCode;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + ShareWait();
  // Short pauses first, so that a lock held for a moment costs a moment;
  // longer ones later, so that a long wait costs little.
  long pause = 2;
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno == EINTR) {
      CheckBreak();
      continue;
    }
    if (errno != EWOULDBLOCK) return DosErrorFromErrno(errno);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    // Tested after a try, so a wait of 0 still makes one attempt.
    if (left <= 0) return kSharingViolation;
    Sleep(std::min(pause, static_cast<long>(left)));
    if (pause < 100) pause *= 2;
    CheckBreak();
  }
}

uint16_t HoldDirectory(const std::string& dir, long& holder) {
  // Held for the whole run: the descriptors are never closed, and a program
  // the run starts does not inherit them.
  static std::vector<int> held;
  holder = 0;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return DosErrorFromErrno(errno);
  const uint16_t status = TakeShareLock(fd, kDenyAll);
  if (status == 0) {
    held.push_back(fd);
    return 0;
  }
  if (status == kSharingViolation) holder = FlockHolder(dir);
  close(fd);
  return status;
}

namespace {

// One pass over /proc/locks for a FLOCK line of the file (dev, inode).
long ScanLocks(dev_t dev, ino_t ino) {
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return 0;
  // "1: FLOCK  ADVISORY  WRITE 4711 08:02:131090 0 EOF"; a waiter's line has
  // "->" after the number and is not the holder.
  char line[256];
  long found = 0;
  while (found == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
    char kind[16], mode[16], access[16];
    long pid = 0;
    unsigned major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &major_no,
                    &minor_no, &inode) == 7 &&
        std::string(kind) == "FLOCK" && major_no == major(dev) && minor_no == minor(dev) &&
        inode == ino)
      found = pid;
  }
  std::fclose(locks);
  return found;
}

}  // namespace

long FlockHolder(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  // The kernel makes /proc/locks a page at a time and finds its place again
  // by counting locks, so a lock that another program lets go of while the
  // list is read shifts the rest, and the holder's line can be skipped. It is
  // there as long as the lock is held: a few more passes find it.
  long found = 0;
  for (int pass = 0; pass < 8 && found == 0; ++pass) found = ScanLocks(st.st_dev, st.st_ino);
  return found;
}

}  // namespace platform
