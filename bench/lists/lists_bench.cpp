// Benchmarks of the generic lists.
//
// SortList over a full index (65535 entries of 28 bytes, by offset and by
// name) in random, sorted and reverse-sorted order: the counter vs_std_sort is
// its time over std::sort of the same entries in a vector, measured in the
// same run, so that the three orders can be compared across machines.
// Walking a list by number and BlockToList of a whole chunk show their cost
// per element (the walk reports its complexity over the list length).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "lists/gen_list.h"
#include "lists/list_conversions.h"
#include "storage/dos_storage.h"
#include "storage/vstorage.h"
#include "text/text_streams.h"

namespace {

constexpr int kEntries = 65535;

struct Entry {
  std::array<char, 28> bytes;  // name (20), offset (4), length (2), capacity (2)
};

int32_t OffsetOf(const void* e) {
  int32_t offset;
  std::memcpy(&offset, static_cast<const char*>(e) + 20, 4);
  return offset;
}

int16_t ByOffset(const void* a, uint16_t, const void* b, uint16_t) {
  const int32_t x = OffsetOf(a);
  const int32_t y = OffsetOf(b);
  return static_cast<int16_t>(x > y ? 1 : (x < y ? -1 : 0));
}

int16_t ByName(const void* a, uint16_t, const void* b, uint16_t) {
  const int c = std::strncmp(static_cast<const char*>(a), static_cast<const char*>(b), 20);
  return static_cast<int16_t>(c > 0 ? 1 : (c < 0 ? -1 : 0));
}

enum Order { kRandom, kSorted, kReverse };

std::vector<Entry> MakeEntries(CompareProc compare, Order order) {
  std::mt19937 random(42);
  std::vector<Entry> entries(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    Entry& e = entries[i];
    e.bytes.fill(0);
    std::snprintf(e.bytes.data(), 20, "MSG%08u", static_cast<unsigned>(random()));
    const auto offset = static_cast<int32_t>(random() & 0x7FFFFFFF);
    std::memcpy(e.bytes.data() + 20, &offset, 4);
  }
  auto less = [compare](const Entry& a, const Entry& b) {
    return compare(a.bytes.data(), 28, b.bytes.data(), 28) < 0;
  };
  if (order == kSorted) std::sort(entries.begin(), entries.end(), less);
  if (order == kReverse) std::sort(entries.rbegin(), entries.rend(), less);
  return entries;
}

void Start() {
  static bool started = false;
  if (started) return;
  started = true;
  InitDosStorage();
  StartGenList();
}

void BM_SortList(benchmark::State& state, CompareProc compare, Order order) {
  Start();
  const std::vector<Entry> entries = MakeEntries(compare, order);
  List l;
  NewList(l);
  for (const Entry& e : entries) InsertBytes(e.bytes.data(), 28, kIndexEntryKind, l, 0xFFFF);
  auto less = [compare](const Entry& a, const Entry& b) {
    return compare(a.bytes.data(), 28, b.bytes.data(), 28) < 0;
  };
  double listSeconds = 0;
  double vectorSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (uint32_t i = 1; i <= entries.size(); ++i) {
      ReplaceBytes(entries[i - 1].bytes.data(), 28, kIndexEntryKind, l, static_cast<uint16_t>(i));
    }
    std::vector<Entry> copy = entries;
    const auto t0 = std::chrono::steady_clock::now();
    std::sort(copy.begin(), copy.end(), less);
    const auto t1 = std::chrono::steady_clock::now();
    vectorSeconds += std::chrono::duration<double>(t1 - t0).count();
    state.ResumeTiming();

    const auto t2 = std::chrono::steady_clock::now();
    SortList(l, compare);
    const auto t3 = std::chrono::steady_clock::now();
    listSeconds += std::chrono::duration<double>(t3 - t2).count();
  }
  state.counters["vs_std_sort"] = listSeconds / vectorSeconds;
  DisposeList(l);
}

BENCHMARK_CAPTURE(BM_SortList, offset_random, ByOffset, kRandom)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortList, offset_sorted, ByOffset, kSorted)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortList, offset_reverse, ByOffset, kReverse)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortList, name_random, ByName, kRandom)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortList, name_sorted, ByName, kSorted)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortList, name_reverse, ByName, kReverse)->Unit(benchmark::kMillisecond);

// for i := 1 to ListLength: GetElmt i.
void BM_WalkByNumber(benchmark::State& state) {
  Start();
  const auto n = static_cast<uint32_t>(state.range(0));
  List l;
  NewList(l);
  char item[26] = "attached.fil";
  for (uint32_t i = 0; i < n; ++i) InsertBytes(item, 26, 0, l, 0xFFFF);
  for (auto _ : state) {
    int16_t kind;
    const uint16_t count = ListLength(l);
    for (uint32_t i = 1; i <= count; ++i) {
      GetElmt(l, static_cast<uint16_t>(i), item, kind);
      benchmark::DoNotOptimize(item);
    }
  }
  state.SetComplexityN(n);
  DisposeList(l);
}
BENCHMARK(BM_WalkByNumber)->RangeMultiplier(4)->Range(1024, 65535)->Complexity(benchmark::oN);

// A 65000-byte chunk of text lines into a list in place, against a plain copy
// of the same bytes.
void BM_BlockToList(benchmark::State& state) {
  Start();
  std::vector<char> text;
  const char line[] = "a line of message text\r\n";
  while (text.size() + sizeof line <= 65000) text.insert(text.end(), line, line + 24);
  text.resize(65000, 'z');
  double copySeconds = 0;
  double listSeconds = 0;
  std::vector<char> target(65000);
  for (auto _ : state) {
    state.PauseTiming();
    Handle block;
    Alloc(block, 65000);
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(HandleAddress(block), text.data(), text.size());
    const auto t1 = std::chrono::steady_clock::now();
    copySeconds += std::chrono::duration<double>(t1 - t0).count();
    List l;
    NewList(l);
    state.ResumeTiming();
    const auto t2 = std::chrono::steady_clock::now();
    BlockToList(block, 65000, CrLf, CrLf, 0, kTextKind, l);
    const auto t3 = std::chrono::steady_clock::now();
    listSeconds += std::chrono::duration<double>(t3 - t2).count();
    state.PauseTiming();
    DisposeList(l);
    state.ResumeTiming();
  }
  state.counters["vs_copy"] = listSeconds / copySeconds;
}
BENCHMARK(BM_BlockToList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
