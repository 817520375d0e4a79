// Editing elements: Insert, InsertBytes, Replace, ReplaceBytes, SetKind,
// Delete.
#include <cstring>

#include "lists/gen_list.h"
#include "lists/list_nodes.h"

using namespace genlist;

namespace {

// Element sizes are 16-bit, so longer data is cut to its first 65535 bytes.
uint16_t Capacity(ConstStr data) {
  return data.size() > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(data.size());
}

// Copies size bytes of element data to dst; a text gets its terminator.
void StoreData(uint8_t* dst, const void* src, uint32_t stored, int16_t kind) {
  // For a text, stored counts the terminator and must be at least 1: with stored 3, two bytes are
  // copied and the byte at index 2 becomes 0. memmove lets the source overlap the element's own
  // bytes.
  if (kind == kTextKind) {
    std::memmove(dst, src, stored - 1);
    dst[stored - 1] = 0;
  } else if (stored > 0) {
    std::memmove(dst, src, stored);
  }
}

// An element of size 0 has a nil handle and no block, so there is nothing to give back.
void ReleaseData(Handle data, uint16_t size) {
  if (size > 0) Dealloc(data, size);
}

// A block of stored bytes holding the data, or FALSE when memory is short.
bool NewData(const void* src, uint32_t stored, int16_t kind, Handle& data) {
  data = kNilHandle;
  if (stored == 0) return true;
  // The range is tested before the cast, which would turn 65536 into 0.
  if (stored > 0xFFFF || !Alloc(data, static_cast<uint16_t>(stored))) return false;
  StoreData(static_cast<uint8_t*>(Lock(data)), src, stored, kind);
  Unlock(data);
  return true;
}

ListNode* NewNode() {
  if (!DosAvail(sizeof(ListNode))) return nullptr;
  Address p;
  DosAlloc(p, sizeof(ListNode));
  return static_cast<ListNode*>(p);
}

void FreeNode(ListNode* node) {
  Address p = node;
  DosDealloc(p, sizeof(ListNode));
}

}  // namespace

// Data block and node are both obtained before any link changes, so each refusal only has to
// release what was taken and leaves the list's elements as they were.
void InsertBytes(const void* address, uint16_t size, int16_t kind, List l, uint16_t n) {
  ListStatus = 0;
  ListHeader* h = CheckList(l, "Insert");
  if (h == nullptr) return;
  const uint32_t stored = kind == kTextKind ? StoredTextSize(address, size) : size;
  Handle data;
  // Element numbers are 16-bit: a full list takes no more elements.
  if (h->count == 0xFFFF || !NewData(address, stored, kind, data)) {
    ListStatus = 6;
    ReportLackMemory();
    return;
  }
  // Only status 4 refuses the insertion. After any other failed seek, an n beyond the count
  // appends the element.
  if (!Seek(h, n) && ListStatus == 4) {
    ReleaseData(data, static_cast<uint16_t>(stored));
    Report("GenList ref. out of range");
    return;
  }
  ListNode* node = NewNode();
  if (node == nullptr) {
    ReleaseData(data, static_cast<uint16_t>(stored));
    ListStatus = 6;
    ReportLackMemory();
    return;
  }
  node->bulk = 0;
  node->size = static_cast<uint16_t>(stored);
  node->kind = kind;
  node->data = data;
  AdoptChild(l, kind, ElementBytes(node), stored);
  const NodeRef ref = RefOf(node);
  if (n > h->count) {
    LinkLast(h, node);
    h->cursor = ref;
    h->position = h->count;
  } else {
    // The new node goes in front of the cursor's node and takes over its number, so position stays
    // as it is while the cursor moves to the new node.
    ListNode* at = NodeAt(h->cursor);
    node->next = h->cursor;
    node->previous = at->previous;
    if (at->previous == kNilNode) {
      h->first = ref;
    } else {
      NodeAt(at->previous)->next = ref;
    }
    at->previous = ref;
    h->cursor = ref;
    ++h->count;
  }
  ListStatus = 0;
}

void Insert(ConstStr data, int16_t kind, List l, uint16_t n) {
  InsertBytes(data.data(), Capacity(data), kind, l, n);
}

void ReplaceBytes(const void* address, uint16_t size, int16_t kind, List l, uint16_t n) {
  ListStatus = 0;
  ListHeader* h = CheckList(l, "Replace");
  uint8_t failed;
  if (h == nullptr || !ReportedSeek(h, n, failed)) return;
  ListNode* node = NodeAt(h->cursor);
  const uint32_t stored = kind == kTextKind ? StoredTextSize(address, size) : size;
  // The old sublist's reference lies in the element's bytes, so it must be read before they are
  // overwritten.
  List old = OwnedChild(l, node);
  List incoming = kNilList;
  if (kind == kSubListKind && size == 4) std::memcpy(&incoming, address, 4);
  uint8_t status = 0;

  if (kind == kTextKind && stored <= node->size) {
    // A text that fits keeps the element's storage.
    StoreData(ElementBytes(node), address, stored, kind);
    // The size is not reduced: a text of 3 stored bytes put into a 10-byte element leaves size at
    // 10 and gives status 1.
    status = stored < node->size ? 1 : 0;
  } else if (stored == node->size) {
    StoreData(ElementBytes(node), address, stored, kind);
  } else {
    // The new storage is obtained before the old is given up, so that a
    // refusal leaves the element as it was.
    ListNode* single = nullptr;
    // A node inside a node block whose bytes are registered too is replaced by a separately
    // allocated node.
    if (BytesRegistered(node) && InNodeBlock(node)) {
      single = NewNode();
      if (single == nullptr) {
        ListStatus = 6;
        ReportLackMemory();
        return;
      }
    }
    Handle data;
    if (!NewData(address, stored, kind, data)) {
      if (single != nullptr) FreeNode(single);
      ListStatus = 6;
      ReportLackMemory();
      return;
    }
    if (single != nullptr) {
      // The bulk node and its bytes stay in their registered blocks.
      std::memcpy(single, node, sizeof(ListNode));
      // The copy brought the neighbours' links along; now the neighbours, or the header's ends,
      // must point to the new node.
      single->bulk = 0;
      const NodeRef ref = RefOf(single);
      if (single->previous == kNilNode) {
        h->first = ref;
      } else {
        NodeAt(single->previous)->next = ref;
      }
      if (single->next == kNilNode) {
        h->last = ref;
      } else {
        NodeAt(single->next)->previous = ref;
      }
      h->cursor = ref;
      node = single;
    } else if (!BytesRegistered(node)) {
      // The new data has already been copied, so the source may lie within the bytes released
      // here.
      ReleaseData(node->data, node->size);
    }
    // The node now holds bytes of its own, wherever it lies.
    node->bulk = BulkFlags(false, InNodeBlock(node));
    node->data = data;
    node->size = static_cast<uint16_t>(stored);
  }
  node->kind = kind;
  // Storing the same sublist again must not dispose it.
  if (old != incoming) {
    if (ListHeader* child = Resolve(old)) {
      child->parent = kNilList;
      DisposeList(old);
    }
  }
  AdoptChild(l, kind, ElementBytes(node), node->size);
  ListStatus = failed ? failed : status;
}

void Replace(ConstStr data, int16_t kind, List l, uint16_t n) {
  ReplaceBytes(data.data(), Capacity(data), kind, l, n);
}

// Only the kind changes: bytes and size stay, and no terminator is added.
void SetKind(List l, uint16_t n, int16_t kind) {
  uint8_t failed;
  ListNode* node = ElementAt(l, n, nullptr, failed);
  if (node == nullptr) return;
  node->kind = kind;
  ListStatus = failed;
}

void Delete(List l, uint16_t from, uint16_t n) {
  ListHeader* h = CheckList(l, "Delete");
  if (h == nullptr) return;
  if (n == 0) {
    ListStatus = 0;
    return;
  }
  if (from > h->count) {
    ListStatus = 5;
    Report("GenList ref. out of range");
    return;
  }
  uint8_t failed;
  if (!ReportedSeek(h, from, failed)) return;
  const uint16_t start = h->position;
  const NodeRef prev = NodeAt(h->cursor)->previous;
  NodeRef ref = h->cursor;
  uint16_t deleted = 0;
  // A run reaching past the end stops at the last element. The next link is read before the node
  // is freed, and the child is disposed while the bytes holding its reference still exist.
  while (deleted < n && ref != kNilNode) {
    ListNode* node = NodeAt(ref);
    const NodeRef next = node->next;
    DisposeOwnedChild(l, node);
    if (!BytesRegistered(node)) ReleaseData(node->data, node->size);
    if (!InNodeBlock(node)) FreeNode(node);
    ++deleted;
    ref = next;
  }
  h->count = static_cast<uint16_t>(h->count - deleted);
  if (prev == kNilNode) {
    h->first = ref;
  } else {
    NodeAt(prev)->next = ref;
  }
  // Deleting 2 elements from number 2 of 5 leaves the cursor on the former fourth, now at position
  // 2. Deleting 10 from there leaves it on the first, at position 1; deleting all gives nil links
  // and position 0.
  if (ref != kNilNode) {
    NodeAt(ref)->previous = prev;
    h->cursor = ref;
    h->position = start;
  } else {
    h->cursor = prev;
    h->last = prev;
    h->position = static_cast<uint16_t>(start - 1);
  }
  ListStatus = failed;
}
