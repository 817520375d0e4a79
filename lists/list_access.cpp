// Reading elements: Get, GetElmt, NextElmt, ElementKind, GetChildList,
// ListAddress.
#include <cstring>

#include "lists/gen_list.h"
#include "lists/list_nodes.h"

using namespace genlist;

namespace {

// What a failed read hands out: no bytes at a harmless address.
uint8_t noBytes = 0;

// Copies the element into a buffer of capacity bytes and gives the status.
// textFits: a cut text still counts as read whole when only its terminator
// was left out or the copied part holds a NUL.
uint8_t CopyOut(const ListNode* node, void* buffer, uint16_t capacity, bool textFits,
                const char* overflow) {
  const uint16_t s = node->size;
  const uint8_t* bytes = ElementBytes(node);
  auto* out = static_cast<uint8_t*>(buffer);
  if (s <= capacity) {
    if (s > 0) std::memcpy(out, bytes, s);
    if (s == capacity) return 0;
    if (node->kind == kTextKind) out[s] = 0;
    return 1;
  }
  if (capacity > 0) std::memcpy(out, bytes, capacity);
  if (textFits && node->kind == kTextKind &&
      (s == capacity + 1 || std::memchr(out, 0, capacity) != nullptr)) {
    return 0;
  }
  Report(overflow);
  return 2;
}

uint16_t Capacity(Str buffer) {
  return buffer.size() > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(buffer.size());
}

}  // namespace

void Get(List l, uint16_t n, Address& address, uint16_t& size, int16_t& kind) {
  address = &noBytes;
  size = 0;
  uint8_t failed;
  const ListNode* node = ElementAt(l, n, "Get", failed);
  if (node == nullptr) return;
  address = ElementBytes(node);
  size = node->size;
  kind = node->kind;
  ListStatus = failed;
}

void GetElmt(List l, uint16_t n, void* buffer, uint16_t capacity, int16_t& kind) {
  uint8_t failed;
  const ListNode* node = ElementAt(l, n, "Get", failed);
  if (node == nullptr) return;
  kind = node->kind;
  const uint8_t status = CopyOut(node, buffer, capacity, true, "GetElmt Overflow");
  // A missing element stays a failure even though a neighbour was read.
  ListStatus = failed ? failed : status;
}

void GetElmt(List l, uint16_t n, Str buffer, int16_t& kind) {
  GetElmt(l, n, buffer.data(), Capacity(buffer), kind);
}

void NextElmt(List l, int16_t step, void* buffer, uint16_t capacity, int16_t& kind) {
  ListHeader* h = CheckList(l, "Next");
  if (h == nullptr) return;
  if (h->count == 0) {
    ListStatus = 5;
    return;
  }
  ListNode* node = NodeAt(h->cursor);
  for (int32_t i = step; i < 0 && node->previous != kNilNode; ++i) {
    h->cursor = node->previous;
    node = NodeAt(h->cursor);
    --h->position;
  }
  for (int32_t i = step; i > 0 && node->next != kNilNode; --i) {
    h->cursor = node->next;
    node = NodeAt(h->cursor);
    ++h->position;
  }
  kind = node->kind;
  ListStatus = CopyOut(node, buffer, capacity, false, "Overflow in NextElmt");
}

void NextElmt(List l, int16_t step, Str buffer, int16_t& kind) {
  NextElmt(l, step, buffer.data(), Capacity(buffer), kind);
}

int16_t ElementKind(List l, uint16_t n) {
  Address address;
  uint16_t size;
  int16_t kind = 0;
  Get(l, n, address, size, kind);
  return kind;
}

void GetChildList(List l, uint16_t n, List& child) {
  uint8_t failed;
  const ListNode* node = ElementAt(l, n, nullptr, failed);
  if (node == nullptr) return;
  if (node->kind != kSubListKind || node->size != 4) {
    ListStatus = 8;
    Report("Non-list passed to GetChildList");
    return;
  }
  std::memcpy(&child, ElementBytes(node), 4);
  ListStatus = failed;
}

Address ListAddress(List& l) { return &l; }
