// The harness that every libFuzzer target of the system shares.
//
// A fuzz target runs thousands of inputs in one process, so nothing may end the
// process or wait for a person: failure reports are recorded and continued
// from (as if the user had answered C), the continue-or-abort question and the
// keyboard answer C at once, standard output goes to the null device and
// message windows are not drawn on a terminal. Each run works in a private
// temporary directory that is the current directory while the run lasts. A Halt (or a
// run-time error) during a run is a finding: it aborts, so that libFuzzer keeps
// the input. Every byte a run takes from the heap must be back when it ends,
// because a leak across runs would end a long campaign in "Out of storage".
// Header only, for the *_fuzz.cpp files beside the code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/keys.h"
#include "errors/report_error.h"
#include "platform/dos_process.h"
#include "platform/heap.h"
#include "platform/video.h"
#include "storage/dos_storage.h"
#include "text/text_streams.h"

namespace fuzz {

// Reports recorded in the current run: their number, and whether one began
// with a given text.
struct Reports {
  uint32_t count = 0;
  std::string all;  // every message of the run, each followed by a LF
};
inline Reports reports;

inline void RecordReport(std::span<const char> message) {
  std::size_t n = 0;
  while (n < message.size() && message[n] != '\0') ++n;
  ++reports.count;
  if (reports.all.size() < 65536) reports.all.append(message.data(), n).push_back('\n');
}

// TRUE when a message of the run starts with text.
inline bool Reported(std::string_view text) {
  const std::string& all = reports.all;
  for (std::size_t at = 0; at < all.size();) {
    if (all.compare(at, text.size(), text) == 0) return true;
    const std::size_t end = all.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

// A finding that is not a crash: says what went wrong and what the run
// reported, and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\nreports of the run:\n%s", what, reports.all.c_str());
  std::abort();
}

inline bool NeverAbort(std::span<const char>) { return false; }
inline uint16_t AnswerC(const KeySet&) { return 'C'; }

// The program must not end while a run is under way.
inline void HaltTrap() {
  std::fputs("fuzz: the program ended (Halt or run-time error) during a run\n", stderr);
  std::abort();
}

inline std::filesystem::path& WorkDir() {
  static std::filesystem::path dir;
  return dir;
}

inline void RemoveWorkDir() {
  std::error_code ignored;
  std::filesystem::remove_all(WorkDir(), ignored);
}

inline std::filesystem::path& HomeDir() {
  static std::filesystem::path dir;
  return dir;
}

// The work directory is current only while a run is under way, so that
// libFuzzer's own files (corpus, logs) stay where it was started. A crash
// artifact is written while the run is still under way: unless the command
// names its place, it goes to the directory the fuzzer was started in.
inline void PlaceArtifacts(int* argc, char*** argv) {
  static std::vector<std::string> texts;
  static std::vector<char*> args;
  bool named = false;
  for (int i = 0; i < *argc; ++i) {
    std::string arg = (*argv)[i];
    for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
      const std::string_view f(flag);
      if (arg.rfind(f, 0) != 0) continue;
      named = true;
      const std::string value = arg.substr(f.size());
      if (!value.empty() && value[0] != '/') {
        arg = std::string(f) + (HomeDir() / value).string();
        if (value.back() == '/') arg += '/';
      }
    }
    texts.push_back(arg);
  }
  if (!named) texts.push_back("-artifact_prefix=" + HomeDir().string() + "/");
  for (std::string& t : texts) args.push_back(t.data());
  args.push_back(nullptr);
  *argc = static_cast<int>(texts.size());
  *argv = args.data();
}

// Starts the storage binding and the error module, makes the work directory,
// silences standard output and the terminal. start then starts the modules of
// the target; the harness installs its hooks after it, since start steps
// install their own. Call once, from LLVMFuzzerInitialize, with its arguments.
template <typename StartModules>
void Start(int* argc, char*** argv, StartModules start) {
  HomeDir() = std::filesystem::current_path();
  PlaceArtifacts(argc, argv);
  platform::SetVideoTerminal(-1);
  InitDosStorage();
  start();
  ReportError = &RecordReport;
  AskAbort = &NeverAbort;
  ReadKey = &AnswerC;
  platform::AddExitProc(&HaltTrap);
  std::random_device random;
  do {
    WorkDir() = std::filesystem::temp_directory_path() /
                ("boxsweep-fuzz-" + std::to_string(random() % 1000000000));
  } while (!std::filesystem::create_directory(WorkDir()));
  std::atexit(&RemoveWorkDir);
  // The program's search path holds one empty directory: a search along the
  // host's PATH reads every directory of it, which would slow every run down.
  const char* hostPath = std::getenv("PATH");
  const std::string saved = hostPath != nullptr ? hostPath : "";
  std::filesystem::create_directory(WorkDir() / "path");
  setenv("PATH", (WorkDir() / "path").c_str(), 1);
  platform::RefreshEnvironment();
  setenv("PATH", saved.c_str(), 1);
  if (std::freopen("/dev/null", "wb", stdout) == nullptr) std::abort();
  if (std::freopen("/dev/null", "rb", stdin) == nullptr) std::abort();
}

// Writes bytes as a file of the work directory.
inline void PutFile(const char* name, std::string_view bytes) {
  std::ofstream(name, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

// Makes a file of the work directory standard input, read from its start.
inline void StdinFrom(const char* name, std::string_view bytes) {
  PutFile(name, bytes);
  DropReadBuffer(0);
  if (std::freopen(name, "rb", stdin) == nullptr) std::abort();
}

// One run, in the work directory: reports start empty, and the heap must hold
// as much when it ends as when it began. Files of the run are written after
// the Run has begun (the work directory is then current).
class Run {
 public:
  Run() : inUse_(platform::HeapInUse()) {
    reports.count = 0;
    reports.all.clear();
    std::filesystem::current_path(WorkDir());
  }
  ~Run() {
    std::filesystem::current_path(HomeDir());
    // FUZZ_SHOW_REPORTS=1 shows the reports of each run, to follow a finding.
    if (std::getenv("FUZZ_SHOW_REPORTS") != nullptr) std::fputs(reports.all.c_str(), stderr);
    const uint32_t after = platform::HeapInUse();
    if (after > inUse_) {
      std::fprintf(stderr, "fuzz: the run kept %u bytes of the heap (%u before, %u after)\n",
                   static_cast<unsigned>(after - inUse_), static_cast<unsigned>(inUse_),
                   static_cast<unsigned>(after));
      std::abort();
    }
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

 private:
  uint32_t inUse_;
};

// While it lives, the heap grants only bytes more than it holds now, so that
// the shortage paths ("Mem", "Lack Memory") are taken.
class HeapLimit {
 public:
  explicit HeapLimit(uint32_t bytes) : capacity_(platform::HeapCapacity()) {
    platform::SetHeapCapacity(platform::HeapInUse() + bytes);
  }
  ~HeapLimit() { platform::SetHeapCapacity(capacity_); }
  HeapLimit(const HeapLimit&) = delete;
  HeapLimit& operator=(const HeapLimit&) = delete;

 private:
  uint32_t capacity_;
};

// A number that the input decides (FNV-1a), for choices that must repeat
// when the input runs again.
inline uint32_t InputHash(const uint8_t* data, size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

}  // namespace fuzz
