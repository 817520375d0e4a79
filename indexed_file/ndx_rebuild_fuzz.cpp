// Fuzzes the index rebuild: the scan of an arbitrary record area.
//
// Input: one byte of answers, then the bytes of the store. Bit i of the first
// byte answers the (i+1)-th truncation question (set: Y, cut the file there;
// clear: N, skip the damaged bytes); later questions are answered N, and
// every failure report is continued from. Each run opens the store with the
// rebuild installed, rebuilds the index when the open did not, reads every
// record and field, packs and closes the store. A rebuild that wrote its index
// leaves a store that opens again without damage: the run checks that too.
// Then the same is done with little memory left (an amount the input decides),
// so that the shortage paths of the scan are taken.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "indexed_file/ndx_fuzz_walk.h"
#include "indexed_file/ndx_open.h"
#include "indexed_file/ndx_pack.h"

namespace {

constexpr char kStore[] = "STORE.MSG";
constexpr int kScriptedAnswers = 8;
// The heap left for the pass with little memory: from kLeastMemory bytes up.
constexpr uint32_t kLeastMemory = 64;
constexpr uint32_t kMemorySpread = 24000;

// The answers to the truncation questions, one line each.
std::string Answers(uint8_t script) {
  std::string text;
  for (int i = 0; i < kScriptedAnswers; ++i) text += (script >> i) & 1 ? "Y\r\n" : "N\r\n";
  for (int i = 0; i < 64; ++i) text += "N\r\n";
  return text;
}

// The structure block's list mark and the first element's mark and text kind
// lie where every writer puts them.
bool MarksInPlace(const uint8_t* store, size_t size) {
  static constexpr uint8_t kHead[] = {0xFD, 'B', 0xFF, 0xFF, 0xFD, 'B', 0xFE, 0xFF};
  return size >= 2 + sizeof kHead && std::memcmp(store + 2, kHead, sizeof kHead) == 0;
}

// Writes the store, opens it with the rebuild (or rebuilds it when the open
// found no damage), reads everything, packs and closes it. FALSE when the
// store did not open.
bool RebuildPass(std::string_view store, uint8_t script) {
  fuzz::StdinFrom("answers.txt", Answers(script));
  fuzz::PutFile(kStore, store);
  fuzz::damaged = 0;
  NdxFile f = kNilNdx;
  if (!OpenNdx(f, kStore)) return false;
  if (fuzz::damaged == 0) RebuildNdx(f);
  fuzz::ReadEverything(f);
  PackNdx(f);
  CloseNdx(f);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::StartWithCountedRepair(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::Run run;
  const std::string_view store(reinterpret_cast<const char*>(data + 1), size - 1);
  if (RebuildPass(store, data[0])) {
    // The rebuild wrote its index unless it found nothing to index or had no
    // memory: then the store must open as a sound one. This holds for a store
    // whose structure block opens with its marks in place, so that the state
    // flag read is the one at offset 10 that the index write sets.
    const bool written =
        !fuzz::Reported("NotNdx:") && !fuzz::Reported("Mem:") && MarksInPlace(data + 1, size - 1);
    fuzz::damaged = 0;
    NdxFile f = kNilNdx;
    if (OpenNdx(f, kStore)) {
      fuzz::ReadEverything(f);
      CloseNdx(f);
    }
    if (written && fuzz::damaged != 0) fuzz::Fail("the rebuilt store is damaged when opened again");
  }
  {
    fuzz::HeapLimit limit(kLeastMemory + fuzz::InputHash(data, size) % kMemorySpread);
    RebuildPass(store, data[0]);
  }
  DropReadBuffer(0);
  return 0;
}
