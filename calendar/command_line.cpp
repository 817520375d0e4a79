#include "calendar/command_line.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "errors/report_error.h"
#include "platform/dos_process.h"
#include "storage/vstorage.h"

bool UnderLauncher = false;

namespace {

constexpr uint16_t kTailSize = 128;
constexpr uint16_t kLineSize = 256;
constexpr char kSpace[] = " ";
constexpr char kEquals[] = "=";

// Index of the first NUL in block[from .. from + limit - 1], or -1 when there
// is none there (or the block ends first).
long FindNul(const std::vector<char>& block, size_t from, size_t limit) {
  const size_t end = std::min(block.size(), from + limit);
  for (size_t i = from; i < end; ++i) {
    if (block[i] == '\0') return static_cast<long>(i);
  }
  return -1;
}

}  // namespace

uint16_t PspSegment() {
  uint16_t major = 0;
  uint16_t minor = 0;
  DosVersion(major, minor);
  if (major >= 3) return platform::PspSegmentValue();
  ReportError(ConstStr("Program requires DOS 3.0 or higher"));
  return 0;
}

uint16_t EnvSegment() {
  // The word at offset 2Ch of the PSP; there is no PSP to read before DOS 3.
  if (PspSegment() == 0) return 0;
  return platform::EnvironmentSegmentValue();
}

void DosVersion(uint16_t& major, uint16_t& minor) {
  uint8_t al = 0;
  uint8_t ah = 0;
  platform::DosGetVersion(al, ah);
  major = al;
  minor = ah;
  if (major == 0) {  // DOS 1 answers 0
    major = 1;
    minor = 0;
  }
}

void GetCommandLine(Str s) {
  if (s.empty()) return;
  s[0] = '\0';
  // A user who continues under DOS 2 has no PSP to read: the tail is empty.
  if (PspSegment() == 0) return;
  const uint8_t* tail = platform::CommandTail();
  const uint16_t n = tail[0];
  if (n == 0) return;
  Assign(ConstStr(reinterpret_cast<const char*>(tail), kTailSize), s);
  // The length byte and the blank DOS puts after the program name go; the cut
  // drops the CR.
  StrDelete(s, 0, 2);
  SetLength(s, n - 1);
  if (UnderLauncher) {
    Compress(s);
    const uint16_t p = Pos(kSpace, s);
    if (p < s.size()) {
      StrDelete(s, 0, p + 1);  // the launcher's own word
    } else {
      s[0] = '\0';
    }
  }
}

bool ParsedParam(uint16_t n, Str dest) {
  char buf[kLineSize];
  GetCommandLine(buf);
  Compress(buf);
  Append(buf, kSpace);
  if (Length(buf) <= 1) return false;
  if (n == 0) {
    ReportError(ConstStr("Zero passed to ParsedParam"));
    if (!dest.empty()) dest[0] = '\0';
    return true;
  }
  uint16_t p = 0;
  uint16_t start = 0;
  uint16_t from = 0;
  for (uint16_t k = 1; k <= n && from <= kLineSize - 1; ++k) {
    p = PosFrom(kSpace, buf, from);
    if (k < n) {
      start = p;
      from = p + 1;
    }
  }
  if (p > kLineSize - 1) return false;
  if (start != 0) ++start;
  Extract(buf, start, p - start, dest);
  return true;
}

void GetEnv(ConstStr name, Str value) {
  if (!value.empty()) value[0] = '\0';
  char key[kLineSize];
  Assign(name, key);
  UpperCase(key);
  const uint16_t keyLength = Length(key);
  const std::vector<char>& block = platform::EnvironmentBlock();
  size_t at = 0;
  while (at < block.size() && block[at] != '\0') {
    const long nul = FindNul(block, at, block.size() - at);
    const size_t end = nul < 0 ? block.size() : static_cast<size_t>(nul);
    char line[kLineSize];
    // An entry longer than the line is read as far as it goes: a full line
    // holds 256 characters and no terminator.
    const size_t n = std::min<size_t>(end - at, kLineSize);
    std::memcpy(line, block.data() + at, n);
    if (n < kLineSize) line[n] = '\0';
    UpperCase(line);
    // NAME=x, NAME =x and NAMEX=x all answer to NAME.
    const uint16_t eq = Pos(kEquals, line);
    if (Length(line) >= keyLength && std::memcmp(line, key, keyLength) == 0 &&
        (eq == keyLength || eq == keyLength + 1)) {
      Extract(line, eq + 1, kLineSize, value);
      break;
    }
    at = end + 1;
  }
  StripLeading(value, ' ');
}

void ProgramPath(Str s) {
  if (s.empty()) return;
  s[0] = '\0';
  const std::vector<char>& block = platform::EnvironmentBlock();
  // The strings end with an empty one: the first pair of NULs.
  size_t pair = 0;
  const size_t limit = std::min<size_t>(block.size(), 32767);
  while (pair + 1 < limit && !(block[pair] == '\0' && block[pair + 1] == '\0')) ++pair;
  if (pair + 1 >= limit) return;
  // Then the 16-bit count, stepped over by scanning to its NUL (high) byte.
  const long countEnd = FindNul(block, pair + 2, kLineSize);
  if (countEnd < 0) return;
  const size_t path = static_cast<size_t>(countEnd) + 1;
  const long pathEnd = FindNul(block, path, kLineSize);
  if (pathEnd < 0) return;
  Assign(ConstStr(block.data() + path, static_cast<size_t>(pathEnd) - path + 1), s);
}

// A bisection over DosAvail. It stops once the gap to the smallest refused
// size is within precision, or is a single byte (so that precision 0 ends too).
// The same halving search that finds MaxAvail, to the caller's precision.
uint16_t LargestBlock(uint16_t precision) {
  return static_cast<uint16_t>(LargestDosBlock(precision));
}

void StartCommandLine() {
  static bool started = false;
  if (started) return;
  started = true;
  StartStrings();
  UnderLauncher = false;
  char value[16];
  GetEnv("VEK", value);
  if (EqualStr(value, "Y")) {
    UnderLauncher = true;
    return;
  }
  char path[80];
  ProgramPath(path);
  UpperCase(path);
  if (Pos("VEK.EXE", path) < sizeof path) UnderLauncher = true;
}
