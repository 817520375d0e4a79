#include "dos/files.h"

#include <algorithm>

#include "dos/file_handles.h"
#include "dos/name_area.h"
#include "errors/termination.h"
#include "platform/dos_files.h"
#include "text/text_streams.h"

namespace {

// The drive "named" by a path that has named none yet.
constexpr char kNoDrive = 'Z';
// A directory part taken from a path is appended at most this long.
constexpr uint16_t kMaxDirPart = 80;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool HasWildcard(ConstStr s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '*' || c == '?'; });
}

}  // namespace

uint16_t DeleteFile(ConstStr name) {
  char area[kNameArea];
  if (!ToNameArea(name, area)) return kNameTooLong;
  return platform::DosDelete(area);
}

uint16_t DeleteFileAnswer(ConstStr name) {
  char area[kNameArea];
  if (!ToNameArea(name, area)) return kNameTooLong;
  return platform::DosDeleteAnswer(area);
}

void SplitPath(ConstStr path, char& drive, Str dir, Str file) {
  Assign("", dir);
  Assign("", file);
  drive = kNoDrive;
  const uint16_t n = Length(path);
  // Everything before start has been taken off the path.
  uint16_t start = 0;
  uint16_t i = 0;
  while (i < n) {
    const char c = path[i];
    if (c == ':') {
      // A ":" at the very front has no letter before it: it names no drive,
      // and is dropped like any drive prefix.
      if (i > start) drive = path[i - 1];
      start = i = i + 1;
    } else if (IsSeparator(c)) {
      uint16_t part = std::min<uint16_t>(i + 1 - start, kMaxDirPart);
      Append(dir, path.subspan(start, part));
      start = i = i + 1;
    } else {
      ++i;
    }
  }
  if (drive == kNoDrive) drive = CurrentDrive();
  if (Length(dir) == 0) {
    if (CurrentDir(drive, dir) != 0) Halt(0);
    uint16_t len = Length(dir);
    if (len == 0 || dir[len - 1] != '\\') Append(dir, "\\");
  }
  ConstStr rest = path.subspan(start, n - start);
  if (!rest.empty() && !HasWildcard(rest)) Assign(rest, file);
}

char CurrentDrive() { return static_cast<char>('A' + platform::DosCurrentDrive()); }

uint16_t CurrentDir(char drive, Str dir) {
  if (drive >= 'a' && drive <= 'z') drive = static_cast<char>(drive - 'a' + 'A');
  // Drive numbers count from 1 = A; 0 is the current drive. A character that is
  // no letter gives a number DOS refuses; the wrap is meant.
  uint8_t number = drive == kNoDrive ? 0 : static_cast<uint8_t>(drive - 'A' + 1);
  char area[platform::kCurrentDirectoryArea] = {};
  uint16_t status = platform::DosCurrentDirectory(number, area);
  if (dir.empty()) return status;
  dir[0] = '\\';
  if (status == 0 && dir.size() > 1) Assign(area, dir.subspan(1));
  return status;
}

void TruncateAtPosition(uint16_t handle) {
  // A DOS write of zero bytes makes the current position the end of the file.
  WriteStr(handle, "");
  CommitFile(handle);
}

void StartFiles() {
  static bool started = false;
  if (started) return;
  started = true;
  StartStrings();
  StartTextStreams();
  StartTermination();
  StartFileHandles();
}
