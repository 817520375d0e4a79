#include "platform/standard_handles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace platform {
namespace {

std::string Target(int fd) {
  char path[64];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
  return n < 0 ? "" : std::string(path, static_cast<size_t>(n));
}

// Each combination of closed handles: afterwards every closed one is
// /dev/null, the open ones are untouched, and the next file opened gets a
// number above 2. The child reports through its exit code (its standard
// error may be closed).
TEST(StandardHandlesTest, ClosedHandlesBecomeDevNull) {
  for (int closed = 1; closed < 8; ++closed) {
    SCOPED_TRACE(closed);
    EXPECT_EXIT(
        {
          int keep = open("/proc/self/exe", O_RDONLY);  // a mark for an open handle
          for (int fd = 0; fd <= 2; ++fd) {
            if ((closed & (1 << fd)) != 0) {
              close(fd);
            } else {
              dup2(keep, fd);
            }
          }
          close(keep);
          const std::string mark = Target(closed == 7 ? -1 : __builtin_ctz(~closed & 7));
          OpenStandardHandles();
          int code = 0;
          for (int fd = 0; fd <= 2; ++fd) {
            const std::string want = (closed & (1 << fd)) != 0 ? "/dev/null" : mark;
            if (Target(fd) != want) code |= 1 << fd;
          }
          if (open("/proc/self/exe", O_RDONLY) <= 2) code |= 8;
          _exit(code);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace platform
