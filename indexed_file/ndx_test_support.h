// Test support for the NdxFile tests: each test runs in a fresh temporary
// directory that is also the current directory, with failure reports
// captured, and builds its stores byte by byte or from an NdxImage.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "errors/report_capture.h"
#include "indexed_file/ndx_format.h"
#include "indexed_file/ndx_image.h"
#include "indexed_file/ndx_open.h"
#include "indexed_file/ndx_pack.h"
#include "indexed_file/ndx_records.h"
#include "indexed_file/ndx_repair.h"
#include "platform/heap.h"
#include "storage/dos_storage.h"
#include "tests/support/test_temp_root.h"
#include "text/text_streams.h"

// The store every test opens.
inline constexpr char kStoreName[] = "STORE.MSG";

class NdxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitDosStorage();
    StartNdxRepair();
  }

  void SetUp() override {
    damaged_ = NdxDamaged;
    compare_ = NdxCompare;
    capacity_ = platform::HeapCapacity();
    previous_ = std::filesystem::current_path();
    dir_ = test_support::MakeTestDirectory("ndx");
    ASSERT_FALSE(dir_.empty());
    std::filesystem::current_path(dir_);
  }

  void TearDown() override {
    if (LiveNdx(f_)) CloseNdx(f_);
    platform::SetHeapCapacity(capacity_);
    NdxDamaged = damaged_;
    NdxCompare = compare_;
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Writes bytes as the file name in the test directory.
  static void PutFile(const std::string& bytes, const std::string& name = kStoreName) {
    std::ofstream(name, std::ios::binary) << bytes;
  }

  static std::string FileBytes(const std::string& name = kStoreName) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The bytes of image (which must build).
  static std::string Build(const NdxImage& image, std::vector<NdxImageEntry>* entries = nullptr) {
    std::string bytes, error;
    EXPECT_TRUE(BuildNdxImage(image, bytes, error, entries)) << error;
    return bytes;
  }

  // Writes image as the store and opens it into f_.
  bool OpenImage(const NdxImage& image) {
    PutFile(Build(image));
    return OpenNdx(f_, kStoreName);
  }

  NdxDescriptor* D() { return NdxAddress(f_); }

  // The entries of the open store's index, in order.
  std::vector<IndexEntry> Entries() {
    std::vector<IndexEntry> out;
    const uint16_t n = ListLength(D()->index);
    for (uint32_t i = 1; i <= n; ++i) {
      IndexEntry e{};
      int16_t kind = 0;
      GetElmt(D()->index, static_cast<uint16_t>(i), &e, sizeof e, kind);
      out.push_back(e);
    }
    return out;
  }

  // Reports whose text starts with key followed by a colon (ReportKey's form
  // when the message file has no explanation at hand).
  int KeyReports(const std::string& key) const {
    int n = 0;
    for (const std::string& m : reports_.messages()) n += m.rfind(key + ":", 0) == 0;
    return n;
  }

  ScopedReportCapture reports_;
  NdxFile f_ = kNilNdx;

 private:
  void (*damaged_)(NdxFile&) = nullptr;
  int16_t (*compare_)(ConstStr, ConstStr) = nullptr;
  uint32_t capacity_ = 0;
  std::filesystem::path previous_, dir_;
};

// A value, a record and a store made short for the tests.
inline NdxValue T(const std::string& text) { return NdxValue::Text(text); }
inline NdxValue L(std::vector<NdxValue> items) { return NdxValue::ListOf(std::move(items)); }

inline NdxAreaPart Rec(const std::string& name, std::vector<NdxValue> fields = {},
                       uint32_t capacity = 0, char flag = 'O',
                       NdxEntryForm entry = NdxEntryForm::kNamed) {
  NdxAreaPart part;
  part.record.name = name;
  part.record.fields = std::move(fields);
  part.record.capacity = capacity;
  part.record.flag = flag;
  part.record.entry = entry;
  return part;
}

inline NdxAreaPart Raw(const std::string& bytes) {
  NdxAreaPart part;
  part.isRecord = false;
  part.bytes = bytes;
  return part;
}

inline NdxImage Store(std::vector<NdxAreaPart> area,
                      std::vector<NdxValue> structure = {T("TO"), T("FILELIST")}) {
  NdxImage image;
  image.structure = std::move(structure);
  image.area = std::move(area);
  return image;
}

// A std::string as a string of the system: its text and a NUL.
inline ConstStr Z(const std::string& s) { return ConstStr(s.c_str(), s.size() + 1); }

inline std::string EntryText(const IndexEntry& e) {
  return std::string(e.recName, strnlen(e.recName, kRecNameLength));
}

// The named records of a store's bytes, as its index gives them, each with
// its bytes (empty when the entry runs outside the file).
inline std::map<std::string, std::string> RecordsOf(const std::string& bytes) {
  std::map<std::string, std::string> records;
  if (bytes.size() < 4) return records;
  int32_t p = 0;
  std::memcpy(&p, bytes.data() + bytes.size() - 4, 4);
  for (size_t at = static_cast<size_t>(p) + 2; p >= 0 && at + kIndexEntrySize <= bytes.size() - 4;
       at += kIndexEntrySize) {
    IndexEntry e{};
    std::memcpy(&e, bytes.data() + at, kIndexEntrySize);
    if (e.recName[0] == '\0') continue;
    const bool inside = e.offset >= 0 && static_cast<size_t>(e.offset) + e.length <= bytes.size();
    records[EntryText(e)] = inside ? bytes.substr(static_cast<size_t>(e.offset), e.length) : "";
  }
  return records;
}

// Feeds answers to the reads of standard input for the life of the object.
class StdinAnswers {
 public:
  explicit StdinAnswers(const std::string& text) {
    std::ofstream("answers.txt", std::ios::binary) << text;
    DropReadBuffer(0);
    EXPECT_NE(std::freopen("answers.txt", "rb", stdin), nullptr);
  }
  ~StdinAnswers() {
    DropReadBuffer(0);
    std::freopen("/dev/null", "rb", stdin);
  }
};
