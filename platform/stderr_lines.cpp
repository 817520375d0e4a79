/*
 * Builds lines for fd 2 and writes them, adding a priority prefix when JOURNAL_STREAM matches the
 * device and inode that fstat gives for fd 2. WriteStderrLine gets its bytes from StderrLine,
 * which also sets the process-wide flag behind FailureLineMade, so a failure line counts once
 * built, even if its write then fails.
 */
#include "platform/stderr_lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "platform/standard_output.h"

namespace platform {
namespace {

// "DEVICE:INODE", both decimal, nothing else.
bool ParseStream(const char* text, uint64_t& device, uint64_t& inode) {
  const std::string_view s = text;
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size()) return false;
  const char* end = s.data() + s.size();
  auto [p, e] = std::from_chars(s.data(), s.data() + colon, device);
  if (e != std::errc() || p != s.data() + colon) return false;
  // from_chars stops at the first character it cannot use, so the end pointer is checked too:
  // "12:34x" yields 34 but leaves q short of end and is refused.
  auto [q, f] = std::from_chars(s.data() + colon + 1, end, inode);
  return f == std::errc() && q == end;
}

bool failure_made = false;

}  // namespace

bool StandardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  uint64_t device = 0, inode = 0;
  if (!ParseStream(stream, device, inode)) return false;
  struct stat st {};
  if (fstat(2, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

std::string StderrLine(LinePriority priority, std::string_view text) {
  if (priority == LinePriority::kFailure) failure_made = true;
  std::string line;
  line.reserve(text.size() + 4);
  if (StandardErrorIsJournal()) {
    line += '<';
    line += static_cast<char>('0' + static_cast<uint8_t>(priority));
    line += '>';
  }
  line += text;
  line += '\n';
  return line;
}

bool FailureLineMade() { return failure_made; }

void WriteStderrLine(LinePriority priority, std::string_view text) {
  ReleaseStandardOutput();
  const std::string line = StderrLine(priority, text);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A partial write resumes at done; a failure other than EINTR drops the rest silently.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace platform
