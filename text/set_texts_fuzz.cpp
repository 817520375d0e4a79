// Fuzzes AppendSet: arbitrary set texts read into sets of several sizes.
//
// Input: the first byte chooses the set's size and the elements it holds
// before the read; the rest is the set text. What a read must keep whatever
// the text: the elements already in the set stay, nothing is written beyond
// the set's words, and an element beyond them is reported, not added.
#include <array>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "text/set_texts.h"

namespace {

constexpr std::array<uint16_t, 6> kSizes = {1, 2, 3, 5, 16, 32};
constexpr uint16_t kMaxWords = 32;
constexpr uint16_t kGuard = 0xA5C3;  // the word behind the set

void Check(bool ok, const char* what) {
  if (!ok) fuzz::Fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::Start(argc, argv, [] { StartSetTexts(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::Run run;
  const uint8_t choice = data[0];
  const uint16_t words = kSizes[choice % kSizes.size()];
  // The elements held before: a pattern the choice byte selects, or none.
  std::array<uint16_t, kMaxWords + 1> before{};
  if (choice & 0x80) {
    for (uint16_t i = 0; i < words; ++i)
      before[i] = static_cast<uint16_t>((i + 1) * 0x9E37u ^ choice);
  }
  std::array<uint16_t, kMaxWords + 1> set = before;
  set[words] = kGuard;

  // The text: the rest of the input, its bytes as they come (NULs included).
  const ConstStr text(reinterpret_cast<const char*>(data + 1), size - 1);
  AppendSet(text, WordSet(set.data(), words));

  Check(set[words] == kGuard, "a word behind the set was written");
  for (uint16_t i = 0; i < words; ++i) {
    Check((set[i] & before[i]) == before[i], "an element held before the read was lost");
  }

  // Membership agrees with the words; the element just beyond is reported.
  const ConstWordSet s(set.data(), words);
  for (uint32_t e = 0; e < 16u * words; ++e) {
    Check(InSet(static_cast<uint16_t>(e), s) == (((set[e / 16] >> (e % 16)) & 1u) != 0),
          "InSet disagrees with the set's bits");
  }
  const uint32_t reportsBefore = fuzz::reports.count;
  Check(!InSet(static_cast<uint16_t>(16 * words), s), "an element beyond the set is in it");
  Check(fuzz::reports.count == reportsBefore + 1, "an element beyond the set was not reported");

  std::array<uint16_t, kMaxWords + 1> both{};
  both[words] = kGuard;
  UnionSet(s, ConstWordSet(before.data(), words), WordSet(both.data(), words));
  Check(std::memcmp(both.data(), set.data(), words * sizeof(uint16_t)) == 0,
        "the union with a subset changed the set");
  Check(both[words] == kGuard, "UnionSet wrote beyond the set");
  return 0;
}
