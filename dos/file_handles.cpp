#include "dos/file_handles.h"

#include <algorithm>

#include "calendar/command_line.h"
#include "dos/files.h"
#include "dos/name_area.h"
#include "errors/file_status.h"
#include "errors/report_error.h"
#include "platform/dos_files.h"
#include "platform/share_locks.h"
#include "text/text_streams.h"

uint8_t OpenMode = 2;

namespace {

constexpr uint8_t kFromStart = 0;
constexpr uint8_t kFromCurrent = 1;
constexpr uint8_t kFromEnd = 2;
// What FilePosition and FileSize return when DOS cannot tell the position.
constexpr int32_t kNoPosition = -1;
// Large enough for any program path and environment value the system hands
// over, so that neither is cut.
constexpr uint16_t kLongText = 256;

// A seek whose failure is reported; kNoPosition then.
int32_t ReportedSeek(uint16_t handle, uint8_t origin, int32_t offset) {
  uint32_t position = 0;
  uint16_t status = platform::DosSeek(handle, origin, offset, position);
  if (status != 0) {
    ReportFileStatus(status);
    return kNoPosition;
  }
  return static_cast<int32_t>(position);
}

// Opens dir followed by name; on success name := that path. A path that would
// not fit the name area, or would be cut when copied back into name, is not
// tried: it counts as 3, like a path that does not exist.
uint16_t OpenIn(uint16_t& handle, ConstStr dir, Str name) {
  handle = 0;
  int total = Length(dir) + Length(name);
  if (total >= kNameArea || total > static_cast<int>(name.size())) return kNameTooLong;
  char candidate[kNameArea];
  Concat(dir, name, candidate);
  uint16_t status = OpenFile(handle, candidate);
  if (status == 0) Assign(candidate, name);
  return status;
}

// Takes the next directory off the front of a search list such as
// " C:\MAIL ; D:\X\;": dir := the entry with its blanks stripped and a "\"
// behind it, or empty for an empty entry. The ";" after an entry stays in list
// and is taken off by the next call.
void NextSearchDir(Str list, Str dir) {
  Assign("", dir);
  StripLeading(list, ' ');
  if (list[0] == ';') {
    StrDelete(list, 0, 1);
    return;
  }
  uint16_t len = std::min(Pos(";", list), Length(list));
  if (len == 0) return;
  Extract(list, 0, len, dir);
  StrDelete(list, 0, len);
  StripTrailing(dir, ' ');
  uint16_t n = Length(dir);
  if (n == 0 || dir[n - 1] != '\\') Append(dir, "\\");
}

// The search ends at a file that opened, and at one that another program
// holds (its share mode refused the open): a file of the same name further on
// is another file, and opening it instead would be wrong.
bool Settled(uint16_t status) { return status == 0 || status == platform::kSharingViolation; }

}  // namespace

uint16_t OpenFile(uint16_t& handle, ConstStr name) {
  handle = 0;
  char area[kNameArea];
  if (!ToNameArea(name, area)) return kNameTooLong;
  return platform::DosOpen(area, OpenMode, handle);
}

uint16_t CloseFile(uint16_t handle) {
  uint16_t status = platform::DosClose(handle);
  DropReadBuffer(handle);
  return status;
}

uint16_t ReadBytes(uint16_t handle, void* buffer, uint16_t count) {
  uint16_t read = 0;
  uint16_t status = platform::DosRead(handle, buffer, count, read);
  if (status != 0) return status;
  if (read < count) return read == 0 ? 19 : 20;
  return 0;
}

uint16_t WriteBytes(uint16_t handle, const void* buffer, uint16_t count) {
  uint16_t written = 0;
  uint16_t status = platform::DosWrite(handle, buffer, count, written);
  if (status != 0) return status;
  if (written < count) {
    // Through the procedure variable, GCC 12 passes a literal as a pointer;
    // the span is made here.
    ReportError(ConstStr("No room to write."));
    // The user chose to go on, but the data is not all in the file.
    return platform::kWriteFault;
  }
  return 0;
}

void SeekFile(uint16_t handle, uint16_t mode, int32_t offset) {
  if (mode == kFromEnd) {
    int32_t end = ReportedSeek(handle, kFromEnd, 0);
    if (end != kNoPosition) {
      // 32-bit position arithmetic wraps, as DOS's does; the wrap is meant.
      ReportedSeek(
          handle, kFromStart,
          static_cast<int32_t>(static_cast<uint32_t>(end) + static_cast<uint32_t>(offset)));
    }
  } else {
    ReportedSeek(handle, static_cast<uint8_t>(mode), offset);
  }
  MarkReadBufferEmpty(handle);
}

int32_t FilePosition(uint16_t handle) { return ReportedSeek(handle, kFromCurrent, 0); }

int32_t FileSize(uint16_t handle) {
  int32_t position = FilePosition(handle);
  // Without the position it could not be restored; the failure is reported.
  if (position == kNoPosition) return kNoPosition;
  int32_t end = ReportedSeek(handle, kFromEnd, 0);
  SeekFile(handle, kFromStart, position);
  return end;
}

uint16_t DuplicateHandle(uint16_t handle, uint16_t& newHandle) {
  return platform::DosDuplicate(handle, newHandle);
}

void CommitFile(uint16_t handle) {
  uint16_t duplicate = 0;
  if (DuplicateHandle(handle, duplicate) != 0) return;
  // Closing a duplicate makes DOS write the file's buffers and directory entry.
  ReportFileStatus(CloseFile(duplicate));
}

uint16_t FindAndOpen(uint16_t& handle, Str name, ConstStr searchVar) {
  uint16_t status = OpenFile(handle, name);
  if (Settled(status)) return status;

  // The directory the program was started from.
  char program[kLongText];
  ProgramPath(program);
  char drive = 0;
  char dir[kLongText];
  char file[kLongText];
  SplitPath(program, drive, dir, file);
  char home[kLongText] = {drive, ':'};
  Assign(dir, std::span(home).subspan(2));
  StripDirectory(name);
  status = OpenIn(handle, home, name);
  if (Settled(status)) return status;

  // The current directory.
  status = OpenFile(handle, name);
  char list[kLongText];
  GetEnv(searchVar, list);
  if (Settled(status) || Length(list) == 0) return status;

  while (Length(list) > 0 && !Settled(status)) {
    NextSearchDir(list, dir);
    status = OpenIn(handle, dir, name);
  }
  return status;
}

void StripDirectory(Str name) {
  uint16_t n = Length(name);
  uint16_t last = FindLastOf("\\/", n, name.data());
  if (last < n) StrDelete(name, 0, last + 1);
  uint16_t colon = Pos(":", name);
  if (colon < name.size()) StrDelete(name, 0, colon + 1);
}

void StartFileHandles() {
  static bool started = false;
  if (started) return;
  started = true;
  OpenMode = 2;
  StartStrings();
  StartTextStreams();
  StartReportError();
  StartCommandLine();
  StartFiles();
}
