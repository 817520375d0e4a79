// Fuzzes opening an arbitrary file as an NdxFile and reading all of it.
//
// Input: the bytes of the store. Each run opens it (damage gets the plain
// "NdxDam" report: the rebuild has a target of its own), reads every record
// and field, packs it as the purge does, closes it, and opens and reads the
// packed file once more. Then it opens and reads the store as it came with
// little memory left (an amount the input decides), so that every shortage
// path is taken somewhere. Nothing may crash, end the program or keep heap
// memory after the close.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "indexed_file/ndx_fuzz_walk.h"
#include "indexed_file/ndx_open.h"
#include "indexed_file/ndx_pack.h"

namespace {

constexpr char kStore[] = "STORE.MSG";
// The heap left for the pass with little memory: from kLeastMemory bytes up.
constexpr uint32_t kLeastMemory = 64;
constexpr uint32_t kMemorySpread = 24000;

void OpenAndRead(bool pack) {
  NdxFile f = kNilNdx;
  if (!OpenNdx(f, kStore)) return;
  fuzz::ReadEverything(f);
  if (pack) PackNdx(f);
  CloseNdx(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::Start(argc, argv, [] { StartNdxFile(); });
  fuzz::PreloadMessages();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Run run;
  fuzz::PutFile(kStore, std::string_view(reinterpret_cast<const char*>(data), size));
  OpenAndRead(true);
  OpenAndRead(false);
  fuzz::PutFile(kStore, std::string_view(reinterpret_cast<const char*>(data), size));
  {
    fuzz::HeapLimit limit(kLeastMemory + fuzz::InputHash(data, size) % kMemorySpread);
    OpenAndRead(true);
  }
  return 0;
}
