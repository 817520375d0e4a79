// Fuzzes ReportKey over an arbitrary message file.
//
// Input: the key, then a LF, then the bytes of "talverin.msg"; an input
// without a LF is a key alone and there is no message file. Each run reports
// the key twice (loading the file, then from the loaded lines), the key with
// its colon, and a key the file most likely lacks; an entry that is found is
// shown in a message window and answered with C. Then the file is loaded
// again with little memory left (an amount the input decides) for a key that
// no line can hold. The message file is dropped after each load, so that the heap
// holds what it held before.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "errors/message_file.h"
#include "fuzz/fuzz_support.h"
#include "screen/screen_output.h"

namespace {

constexpr size_t kKeyLimit = 100;  // longer keys are cut by ReportKey anyway
// The heap left for the report with little memory: from kLeastMemory bytes up.
constexpr uint32_t kLeastMemory = 16;
constexpr uint32_t kMemorySpread = 12000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::Start(argc, argv, [] {
    StartMessageFile();
    // The first window makes the screen's shadow, which stays for the rest of
    // the program: made here, it does not count against a run.
    MakeShadowBuffer();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t end = input.find('\n');
  const std::string key(input.substr(0, std::min({end, input.size(), kKeyLimit})));
  const std::string withColon = key + ":";
  fuzz::Run run;
  if (end == std::string_view::npos) {
    std::remove(kMessageFileName);
  } else {
    fuzz::PutFile(kMessageFileName, input.substr(end + 1));
  }
  ReportKey(ConstStr(key.data(), key.size()));
  ReportKey(ConstStr(key.data(), key.size()));
  ReportKey(ConstStr(withColon.data(), withColon.size()));
  ReportKey("NoSuchKeyInTheFile");
  DropMessageFile();
  {
    // No line holds a line end, so this key is never shown in a window: a
    // window without memory for itself ends the program, as it must.
    fuzz::HeapLimit limit(kLeastMemory + fuzz::InputHash(data, size) % kMemorySpread);
    ReportKey("\r\n");
    DropMessageFile();
  }
  return 0;
}
