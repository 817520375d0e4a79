#include "text/text_streams.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "errors/file_status.h"
#include "errors/report_error.h"
#include "errors/termination.h"
#include "platform/dos_files.h"
#include "platform/standard_output.h"
#include "storage/vstorage.h"

char CrLf[2] = {'\r', '\n'};

namespace {

constexpr uint16_t kBlockSize = 255;
constexpr uint16_t kLineSize = 256;
constexpr char kCtrlZ = 0x1A;
constexpr char kCr[] = "\r";

// The read-ahead of one handle. position may pass count by one or two: the
// byte after a CR is skipped unread, also when it lies in the next block.
struct ReadBuffer {
  char data[kBlockSize];
  ReadBuffer* previous;
  ReadBuffer* next;
  uint16_t position;
  uint16_t handle;
  uint16_t count;
  bool atEnd;
};

ReadBuffer* Buffers = nullptr;  // in the order of first use
bool WriteFailed = false;

ReadBuffer* FindBuffer(uint16_t handle) {
  for (ReadBuffer* b = Buffers; b != nullptr; b = b->next) {
    if (b->handle == handle) return b;
  }
  return nullptr;
}

// A new, empty read-ahead block for the handle at the tail of the list, or
// nullptr (reported) when there is no memory for one.
ReadBuffer* NewBuffer(uint16_t handle) {
  if (!DosAvail(sizeof(ReadBuffer))) {
    ReportError(ConstStr("Too little memory"));
    return nullptr;
  }
  Address block = nullptr;
  DosAlloc(block, sizeof(ReadBuffer));
  ReadBuffer* b = new (block) ReadBuffer;
  b->previous = nullptr;
  b->next = nullptr;
  b->position = kBlockSize;  // so that the first read refills at once
  b->count = kBlockSize;
  b->handle = handle;
  b->atEnd = false;
  if (Buffers == nullptr) {
    Buffers = b;
  } else {
    ReadBuffer* last = Buffers;
    while (last->next != nullptr) last = last->next;
    last->next = b;
    b->previous = last;
  }
  return b;
}

// Reads the next block. FALSE after a read failure, which is reported; the
// block then counts as empty.
bool Refill(ReadBuffer& b) {
  b.position = static_cast<uint16_t>(b.position - b.count);
  uint16_t read = 0;
  const uint16_t code = platform::DosRead(b.handle, b.data, kBlockSize, read);
  if (code != 0) {
    ReportFileStatus(code);
    b.position = 0;
    b.count = 0;
    b.atEnd = true;
    return false;
  }
  b.count = read;
  if (const void* z = std::memchr(b.data, kCtrlZ, b.count)) {
    b.count = static_cast<uint16_t>(static_cast<const char*>(z) - b.data);
  }
  b.atEnd = b.count == 0 || (b.count == 1 && b.data[0] == '\n');
  return true;
}

// A line from a terminal: it ends at the one key the user pressed to end it,
// which the terminal delivers as LF (or as CR when it passes keys as they
// are); nothing after it is skipped, so the next line needs no second key.
void ReadTerminalLine(ReadBuffer& b, Str s) {
  char line[kLineSize];
  uint16_t length = 0;
  for (;;) {
    if (b.position >= b.count && (!Refill(b) || b.count == 0)) break;
    const char* start = b.data + b.position;
    const uint16_t available = static_cast<uint16_t>(b.count - b.position);
    uint16_t n = 0;
    while (n < available && start[n] != '\r' && start[n] != '\n') ++n;
    // A line longer than the text is cut; the rest of it is read and dropped.
    const uint16_t take = std::min<uint16_t>(n, kLineSize - 1 - length);
    std::memcpy(line + length, start, take);
    length = static_cast<uint16_t>(length + take);
    b.position = static_cast<uint16_t>(b.position + n);
    if (n < available) {
      ++b.position;
      break;
    }
  }
  line[length] = '\0';
  Assign(line, s);
}

void Fail(ConstStr message) {
  WriteFailed = true;
  WriteFailureText(message);
  Halt(CurrentHaltCodes().writeFailed);
}

// Writes the n bytes at s in one DOS write.
void WriteBytes(uint16_t handle, const char* s, uint16_t n) {
  uint16_t written = 0;
  const uint16_t code = platform::DosWrite(handle, s, n, written);
  // Once a write has failed, later failures pass in silence: the failure
  // message itself may go to a handle that fails too.
  if (WriteFailed) return;
  if (code != 0) {
    Fail("Error in WriteStr.");
  } else if (written < n) {
    Fail("No room to write.");
  }
}

// Writes a, b and the line end in one write when they fit a line; FALSE,
// with nothing written, when they do not.
bool WriteJoinedLine(uint16_t handle, ConstStr a, uint16_t lenA, ConstStr b, uint16_t lenB) {
  if (lenA + lenB > kLineSize - 2) return false;
  char line[kLineSize];
  std::memcpy(line, a.data(), lenA);
  std::memcpy(line + lenA, b.data(), lenB);
  line[lenA + lenB] = CrLf[0];
  line[lenA + lenB + 1] = CrLf[1];
  WriteBytes(handle, line, static_cast<uint16_t>(lenA + lenB + 2));
  return true;
}

}  // namespace

void (*WriteFailureText)(ConstStr message) = PlainWriteFailureText;

void HoldStandardOutputLines() {
  // The held lines were taken as written; when they fail to go out the
  // program ends as it would have at their own WriteStr.
  platform::OnHeldOutputFailure([](uint16_t code) {
    if (WriteFailed) return;
    if (code != 0) Fail("Error in WriteStr.");
    Fail("No room to write.");
  });
  platform::HoldStandardOutput();
}
void PlainWriteFailureText(ConstStr message) { WriteStr(2, message); }

void WriteStr(uint16_t handle, ConstStr s) { WriteBytes(handle, s.data(), Length(s)); }

void WriteLn(uint16_t handle, ConstStr s) {
  if (WriteJoinedLine(handle, s, Length(s), s, 0)) return;
  WriteStr(handle, s);
  WriteStr(handle, CrLf);
}

void WriteLnOf(uint16_t handle, ConstStr a, ConstStr b) {
  // An empty a is a write of its own: a write of nothing cuts a file at its
  // position.
  const uint16_t lenA = Length(a);
  if (lenA != 0 && WriteJoinedLine(handle, a, lenA, b, Length(b))) return;
  WriteStr(handle, a);
  WriteLn(handle, b);
}

void ReadStr(uint16_t handle, Str s) {
  if (!s.empty()) s[0] = '\0';
  ReadBuffer* b = FindBuffer(handle);
  if (b == nullptr) b = NewBuffer(handle);
  if (b == nullptr) return;
  if (platform::DosIsTerminal(handle)) {
    ReadTerminalLine(*b, s);
    return;
  }
  if (b->position >= b->count && !Refill(*b)) return;

  char line[kLineSize];
  line[0] = '\0';
  if (b->position < b->count) {
    Assign(ConstStr(b->data + b->position, b->count - b->position), line);
  }
  const uint16_t p = Pos(kCr, line);
  if (p < kLineSize) {
    line[p] = '\0';
    b->position = static_cast<uint16_t>(b->position + p + 2);
  } else {
    // The line runs on into the next block.
    b->position = b->count;
    if (!Refill(*b)) return;
    if (!b->atEnd) {
      uint16_t end = Pos(kCr, ConstStr(b->data, kBlockSize));
      if (end >= b->count) {
        if (b->count < kBlockSize) {
          end = b->count;  // the last line, without a line end
        } else {
          ReportError(ConstStr("Line too long in ReadStr"));
        }
      }
      Append(line, ConstStr(b->data, end));
      b->position = static_cast<uint16_t>(end + 2);
    }
  }
  Assign(line, s);
}

void DropReadBuffer(uint16_t handle) {
  ReadBuffer* b = FindBuffer(handle);
  if (b == nullptr) return;
  if (b->previous == nullptr) {
    Buffers = b->next;
  } else {
    b->previous->next = b->next;
  }
  if (b->next != nullptr) b->next->previous = b->previous;
  Address block = b;
  DosDealloc(block, sizeof(ReadBuffer));
}

void MarkReadBufferEmpty(uint16_t handle) {
  if (ReadBuffer* b = FindBuffer(handle)) {
    b->position = kBlockSize;
    b->count = kBlockSize;
  }
}

void StartTextStreams() {
  static bool started = false;
  if (started) return;
  started = true;
  StartStrings();
  Buffers = nullptr;
  WriteFailed = false;
  WriteFailureText = PlainWriteFailureText;
  CrLf[0] = '\r';
  CrLf[1] = '\n';
}
