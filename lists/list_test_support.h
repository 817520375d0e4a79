// Test support for the lists: start-up, captured reports, a heap check that
// every test gives back what it took, and helpers to build and read lists.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "errors/report_capture.h"
#include "lists/gen_list.h"
#include "lists/list_conversions.h"
#include "lists/list_nodes.h"
#include "platform/heap.h"
#include "storage/dos_storage.h"
#include "storage/vstorage.h"
#include "text/text_streams.h"

class ListTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    InitDosStorage();
    StartGenList();
  }

  void SetUp() override {
    capacity_ = platform::HeapCapacity();
    inUse_ = platform::HeapInUse();
    capture_ = std::make_unique<ScopedReportCapture>();
  }

  void TearDown() override {
    capture_.reset();
    platform::SetHeapCapacity(capacity_);
    // Every list a test made is disposed again: nothing may stay allocated.
    if (checkHeap_) {
      EXPECT_EQ(platform::HeapInUse(), inUse_) << "heap blocks left behind";
    }
  }

 protected:
  const std::vector<std::string>& Reports() const { return capture_->messages(); }
  void ClearReports() { capture_->clear(); }

  // Leaves room for `bytes` more bytes of heap, counted with its overhead.
  static void LeaveHeap(uint32_t bytes) {
    platform::SetHeapCapacity(platform::HeapInUse() + bytes);
  }
  void RestoreHeap() { platform::SetHeapCapacity(capacity_); }

 public:
  // A list of texts, each stored with its NUL.
  static List Texts(const std::vector<std::string>& texts) {
    List l;
    NewList(l);
    for (const std::string& t : texts) {
      InsertBytes(t.data(), static_cast<uint16_t>(t.size()), kTextKind, l, 0xFFFF);
    }
    return l;
  }

  // A list of the CR LF lines of bytes, loaded in place (BlockToList): the
  // lines carry no NUL and point into block, which the list owns.
  static List InPlaceLines(const std::string& bytes, Handle& block) {
    List l;
    NewList(l);
    const auto size = static_cast<uint16_t>(bytes.size());
    if (!Alloc(block, size)) return l;
    std::memcpy(HandleAddress(block), bytes.data(), size);
    BlockToList(block, size, CrLf, CrLf, 0, kTextKind, l);
    return l;
  }

  // A list of elements of kind 0 holding the given bytes.
  static List Blobs(const std::vector<std::string>& blobs, int16_t kind = 0) {
    List l;
    NewList(l);
    for (const std::string& b : blobs) {
      InsertBytes(b.data(), static_cast<uint16_t>(b.size()), kind, l, 0xFFFF);
    }
    return l;
  }

  // Element n's stored bytes, read in place.
  static std::string Bytes(List l, uint16_t n) {
    Address a;
    uint16_t size;
    int16_t kind;
    Get(l, n, a, size, kind);
    return std::string(static_cast<const char*>(a), size);
  }

  // Every element's text (up to its NUL), in order, read in place.
  static std::vector<std::string> Lines(List l) {
    std::vector<std::string> lines;
    const uint16_t count = ListLength(l);
    for (uint32_t i = 1; i <= count; ++i) {
      std::string bytes = Bytes(l, static_cast<uint16_t>(i));
      lines.push_back(bytes.substr(0, bytes.find('\0')));
    }
    return lines;
  }

  static genlist::ListHeader* Header(List l) { return genlist::Resolve(l); }

 protected:
  bool checkHeap_ = true;

 private:
  uint32_t capacity_ = 0;
  uint32_t inUse_ = 0;
  std::unique_ptr<ScopedReportCapture> capture_;
};

// Counts the calls of the allocating storage hooks while it lives.
class AllocationCounter {
 public:
  AllocationCounter() : dosAlloc_(DosAlloc), alloc_(Alloc) {
    current_ = this;
    DosAlloc = &CountDosAlloc;
    Alloc = &CountAlloc;
  }
  ~AllocationCounter() {
    DosAlloc = dosAlloc_;
    Alloc = alloc_;
    current_ = nullptr;
  }
  int count() const { return count_; }

 private:
  static void CountDosAlloc(Address& p, uint16_t size) {
    ++current_->count_;
    current_->dosAlloc_(p, size);
  }
  static bool CountAlloc(Handle& h, uint16_t size) {
    ++current_->count_;
    // The storage's own Alloc takes its block through DosAlloc: count it once.
    DosAlloc = current_->dosAlloc_;
    const bool granted = current_->alloc_(h, size);
    DosAlloc = &CountDosAlloc;
    return granted;
  }

  void (*dosAlloc_)(Address&, uint16_t);
  bool (*alloc_)(Handle&, uint16_t);
  int count_ = 0;
  static inline AllocationCounter* current_ = nullptr;
};
