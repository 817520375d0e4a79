#include "platform/dos_process.h"

#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos_files.h"
#include "platform/dos_names.h"
#include "platform/interrupts.h"
#include "platform/settings.h"
#include "platform/standard_output.h"

extern char** environ;

namespace platform {
namespace {

constexpr size_t kTailSize = 128;
// The tail's text (the blank and the words) without its CR: 126 characters,
// so that length byte, text and CR fill at most the 128 bytes at PSP:0080h.
constexpr size_t kLongestTail = 126;
// DOS keeps an environment in at most 32 KiB; the program's path and the
// count follow the strings.
constexpr size_t kLongestEnvironment = 32767;

struct Process {
  uint8_t tail[kTailSize] = {0, '\r'};
  bool environment_built = false;
  std::vector<char> environment;
  bool version_read = false;
  uint8_t major = 5, minor = 0;
  std::vector<void (*)()> exit_procs;
  bool exiting = false;
};

Process process;

bool IsPathName(const char* entry) { return strncasecmp(entry, "PATH=", 5) == 0; }

// DOS has one search path, and the library looks it up without regard to
// case, so the block shows one path entry: the first one spelt otherwise than
// the host's PATH (a "path" the user set for this program), else the host's.
const char* ShownPath() {
  const char* host = nullptr;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!IsPathName(*e)) continue;
    if (std::strncmp(*e, "PATH=", 5) != 0) return *e;
    if (host == nullptr) host = *e;
  }
  return host;
}

// The host separates path entries with ':', DOS with ';'. A colon right after
// a single letter that starts an entry is a drive's ("C:\DOS") and stays.
void PathInDosForm(char* value, size_t n) {
  size_t entry = 0;  // where the current entry starts
  for (size_t i = 0; i < n; ++i) {
    if (value[i] == ';') {
      entry = i + 1;
    } else if (value[i] == ':') {
      const bool drive = i == entry + 1 && std::isalpha(static_cast<unsigned char>(value[entry]));
      if (!drive) {
        value[i] = ';';
        entry = i + 1;
      }
    }
  }
}

void BuildEnvironment() {
  std::vector<char>& block = process.environment;
  block.clear();
  std::string path = ProgramHostPath();
  // Room kept for the ending empty string, the count and the path.
  size_t room = kLongestEnvironment - 1 - 2 - (path.size() + 1);
  const char* shownPath = ShownPath();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    size_t n = std::strlen(*e);
    if (n == 0 || block.size() + n + 1 > room) continue;  // DOS could not hold it
    if (IsPathName(*e) && *e != shownPath) continue;
    size_t start = block.size();
    block.insert(block.end(), *e, *e + n + 1);
    if (*e == shownPath) PathInDosForm(block.data() + start + 5, n - 5);
  }
  // The empty string that ends the strings; with no strings at all the block
  // still starts with a pair of NULs, so that the path behind it is found.
  if (block.empty()) block.push_back('\0');
  block.push_back('\0');
  block.push_back(1);  // the count of strings that follow, 16-bit
  block.push_back(0);
  block.insert(block.end(), path.begin(), path.end());
  block.push_back('\0');
  process.environment_built = true;
}

void ReadVersion() {
  if (process.version_read) return;
  process.version_read = true;
  const char* text = Setting("BOXSWEEP_DOS_VERSION");
  if (text == nullptr) return;
  unsigned major = 0, minor = 0;
  char extra;
  int n = std::sscanf(text, "%3u.%3u%c", &major, &minor, &extra);
  if (!((n == 1 && std::strchr(text, '.') == nullptr) || n == 2) || major > 255 || minor > 255) {
    BadSetting("BOXSWEEP_DOS_VERSION", text);
  }
  process.major = static_cast<uint8_t>(major);
  process.minor = static_cast<uint8_t>(minor);
}

// The words of a command tail: its text up to the CR (at most its length
// byte's count), split at blanks.
std::vector<std::string> TailWords(const uint8_t* tail) {
  std::vector<std::string> words;
  size_t n = tail[0] > kTailSize - 1 ? kTailSize - 1 : tail[0];
  std::string word;
  for (size_t i = 1; i <= n && tail[i] != '\r'; ++i) {
    char c = static_cast<char>(tail[i]);
    if (c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

}  // namespace

std::string ProgramHostPath() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

bool SetCommandLine(int argc, const char* const* argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    text += ' ';
    text += argv[i];
  }
  if (text.size() > kLongestTail) return false;
  std::memset(process.tail, 0, kTailSize);
  process.tail[0] = static_cast<uint8_t>(text.size());
  std::memcpy(process.tail + 1, text.data(), text.size());
  process.tail[1 + text.size()] = '\r';
  BuildEnvironment();
  return true;
}

const uint8_t* CommandTail() { return process.tail; }

const std::vector<char>& EnvironmentBlock() {
  if (!process.environment_built) BuildEnvironment();
  return process.environment;
}

void RefreshEnvironment() { BuildEnvironment(); }

uint16_t PspSegmentValue() { return 0x0FF0; }
uint16_t EnvironmentSegmentValue() { return 0x0F00; }

void DosGetVersion(uint8_t& major, uint8_t& minor) {
  CheckBreak();
  ReadVersion();
  major = process.major;
  minor = process.minor;
}

void SetDosVersion(uint8_t major, uint8_t minor) {
  ReadVersion();
  process.major = major;
  process.minor = minor;
}

uint16_t DosExec(const char* program, const uint8_t* tail, uint16_t& code) {
  CheckBreak();
  // The program started writes to the same handles after what is held.
  ReleaseStandardOutput();
  std::string path;
  uint16_t status = ResolveDosName(program, NameUse::kExisting, path);
  if (status != 0) return status;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return DosErrorFromErrno(errno);
  if (S_ISDIR(st.st_mode) || access(path.c_str(), X_OK) != 0) return 5;

  std::vector<std::string> words = TailWords(tail);
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // The child starts with the signals as a fresh program has them: the
  // handlers and the ignored SIGPIPE and SIGXFSZ of this process are not its
  // business.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGFPE, SIGPIPE, SIGXFSZ}) sigaddset(&defaults, s);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int err = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return DosErrorFromErrno(err);

  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    // A Ctrl-C while the child runs is the child's; this process acts on it at
    // its next service call.
    if (errno != EINTR) return DosErrorFromErrno(errno);
  }
  if (WIFEXITED(wait_status)) {
    code = static_cast<uint16_t>(WEXITSTATUS(wait_status) & 0xFF);
  } else if (WIFSIGNALED(wait_status) &&
             (WTERMSIG(wait_status) == SIGINT || WTERMSIG(wait_status) == SIGTERM)) {
    code = 0x0100;  // ended by Ctrl-C
  } else {
    code = 0x0200;  // ended by any other signal: a critical error
  }
  return 0;
}

void AddExitProc(void (*proc)()) {
  if (proc != nullptr) process.exit_procs.push_back(proc);
}

void RunExitProcs() {
  // Before the exit procedures' own lines.
  ReleaseStandardOutput();
  if (process.exiting) return;
  process.exiting = true;
  // Each is taken off the list before it runs, so that none runs twice even
  // when one of them ends the program again.
  while (!process.exit_procs.empty()) {
    void (*proc)() = process.exit_procs.back();
    process.exit_procs.pop_back();
    proc();
  }
  process.exiting = false;
}

namespace {
uint8_t endingCode = 0;
}  // namespace

void SetEndingCode(uint8_t code) { endingCode = code; }
uint8_t EndingCode() { return endingCode; }

void DosExit(uint8_t code) {
  ReleaseStandardOutput();
  _exit(code);
}

}  // namespace platform
