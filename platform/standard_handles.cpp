#include "platform/standard_handles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

constexpr int kCannotStart = 2;

bool Closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

}  // namespace

void OpenStandardHandles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (!Closed(fd)) continue;
    // The lowest free number is fd itself, as the lower ones are open now;
    // O_CLOEXEC is not asked for, so a child program inherits it as well.
    int opened = open("/dev/null", O_RDWR);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      if (!Closed(2)) {
        static constexpr char kLine[] = "cannot open /dev/null for a closed standard handle\n";
        ssize_t ignored = write(2, kLine, sizeof kLine - 1);
        (void)ignored;
      }
      _exit(kCannotStart);
    }
  }
}

}  // namespace platform
