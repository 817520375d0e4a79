// The list model: the table of live headers, the seek, and the lifecycle
// operations NewList, DisposeList, IsList, NilList, ListLength, CurrentPos.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "calendar/command_line.h"
#include "dos/file_handles.h"
#include "errors/report_error.h"
#include "lists/gen_list.h"
#include "lists/list_nodes.h"
#include "platform/heap.h"
#include "storage/vstorage.h"
#include "text/conversions.h"
#include "text/strings.h"

uint8_t ListStatus = 0;

namespace genlist {
namespace {

// One slot per header. A slot's generation changes each time its list is
// disposed, so an old reference to the slot no longer matches.
struct HeaderSlot {
  uint32_t header;
  uint16_t generation;
  bool live;
};

constexpr uint32_t kSlots = 0xFFFF;  // slot FFFFh is the nil mark

std::vector<HeaderSlot>& Slots() {
  static std::vector<HeaderSlot> slots;
  return slots;
}

// A slot is reused only when the table holds all 65535 slots, and then the
// one freed longest ago first, so that list cycles spread over the whole
// table. A slot whose generation has gone through all its values is retired
// instead of coming round again: a reference to a disposed list never
// resolves, however many lists a run makes.
std::deque<uint16_t>& FreeSlots() {
  static std::deque<uint16_t> free;
  return free;
}

bool TakeSlot(uint16_t& slot) {
  auto& slots = Slots();
  if (slots.size() < kSlots) {
    slot = static_cast<uint16_t>(slots.size());
    slots.push_back(HeaderSlot{0, 1, false});
    return true;
  }
  auto& free = FreeSlots();
  if (free.empty()) return false;
  slot = free.front();
  free.pop_front();
  return true;
}

void ReleaseSlot(uint16_t slot) {
  HeaderSlot& s = Slots()[slot];
  s.live = false;
  // Generation 0 is never used, so that a zeroed List never resolves.
  if (s.generation == 0xFFFF) return;
  ++s.generation;
  FreeSlots().push_back(slot);
}

int32_t Distance(int32_t d) { return d < 0 ? -d : d; }

}  // namespace

// Node links and bulk data name arbitrary bytes of the heap, at any offset, so
// they are converted by the heap itself rather than as storage handles (whose
// low word FFFFh would read as nil).
ListNode* NodeAt(NodeRef r) { return static_cast<ListNode*>(platform::HeapAddress(r)); }

NodeRef RefOf(const void* p) { return platform::HeapOffset(p); }

ListHeader* Resolve(List l) {
  const uint32_t slot = l & 0xFFFF;
  auto& slots = Slots();
  if (slot == 0xFFFF || slot >= slots.size()) return nullptr;
  const HeaderSlot& s = slots[slot];
  if (!s.live || s.generation != (l >> 16)) return nullptr;
  auto* h = static_cast<ListHeader*>(platform::HeapAddress(s.header));
  return h->marker == ListMarker ? h : nullptr;
}

ListHeader* CheckList(List l, const char* name) {
  ListHeader* h = Resolve(l);
  if (h == nullptr) {
    ListStatus = 3;
    ReportComposed("Uninit. list passed to ", name);
  }
  return h;
}

bool Seek(ListHeader* h, uint16_t n) {
  if (n == 0) {
    ListStatus = 4;
    return false;
  }
  if (n > h->count) {
    h->position = h->count;
    h->cursor = h->last;
    ListStatus = 5;
    return false;
  }
  const int32_t a = Distance(n - 1);
  const int32_t b = Distance(n - h->count);
  const int32_t c = Distance(n - h->position);
  // Ties go to an end rather than to the cursor, and to the first element
  // rather than the last.
  if (a > b) {
    if (!(b > c)) {
      h->position = h->count;
      h->cursor = h->last;
    }
  } else if (!(a > c)) {
    h->position = 1;
    h->cursor = h->first;
  }
  ListNode* node = NodeAt(h->cursor);
  while (h->position < n) {
    h->cursor = node->next;
    node = NodeAt(h->cursor);
    ++h->position;
  }
  while (h->position > n) {
    h->cursor = node->previous;
    node = NodeAt(h->cursor);
    --h->position;
  }
  ListStatus = 0;
  return true;
}

bool ReportedSeek(ListHeader* h, uint16_t n, uint8_t& failed) {
  failed = 0;
  if (Seek(h, n)) return true;
  failed = ListStatus;
  char number[8];
  CardToText(n, 0, number);
  ReportComposed("Can't move to list spot ", number);
  ListStatus = failed;
  return h->count > 0;
}

ListNode* ElementAt(List l, uint16_t n, const char* name, uint8_t& failed) {
  ListHeader* h = name ? CheckList(l, name) : Resolve(l);
  if (h == nullptr) {
    ListStatus = 3;
    return nullptr;
  }
  return ReportedSeek(h, n, failed) ? NodeAt(h->cursor) : nullptr;
}

uint8_t* ElementBytes(const ListNode* node) {
  // A single node of no bytes has no block.
  static uint8_t none = 0;
  if (BytesRegistered(node)) return static_cast<uint8_t*>(platform::HeapAddress(node->data));
  if (node->size == 0) return &none;
  auto* p = static_cast<uint8_t*>(Lock(node->data));
  Unlock(node->data);
  return p;
}

List OwnedChild(List owner, const ListNode* node) {
  if (node->kind != kSubListKind || node->size < 4) return kNilList;
  List child;
  std::memcpy(&child, ElementBytes(node), 4);
  ListHeader* h = Resolve(child);
  return (h != nullptr && h->parent == owner) ? child : kNilList;
}

void DisposeOwnedChild(List owner, const ListNode* node) {
  List child = OwnedChild(owner, node);
  if (child == kNilList) return;
  Resolve(child)->parent = kNilList;
  DisposeList(child);
}

void AdoptChild(List l, int16_t kind, const void* data, uint32_t size) {
  if (kind != kSubListKind || size < 4) return;
  List child;
  std::memcpy(&child, data, 4);
  if (ListHeader* h = Resolve(child)) h->parent = l;
}

void LinkLast(ListHeader* h, ListNode* node) {
  const NodeRef ref = RefOf(node);
  node->next = kNilNode;
  node->previous = h->last;
  if (h->count == 0) {
    h->first = ref;
    h->cursor = ref;
    h->position = 1;
  } else {
    NodeAt(h->last)->next = ref;
  }
  h->last = ref;
  ++h->count;
}

uint16_t TextChars(const void* data, uint16_t size) {
  const void* nul = size > 0 ? std::memchr(data, 0, size) : nullptr;
  return nul ? static_cast<uint16_t>(static_cast<const char*>(nul) - static_cast<const char*>(data))
             : size;
}

void Report(const char* text) { ReportError(ConstStr(text, std::strlen(text))); }

void ReportComposed(const char* text, const char* name) {
  char message[80];
  Concat(ConstStr(text, std::strlen(text)), ConstStr(name, std::strlen(name)), message);
  ReportError(ConstStr(message, sizeof message));
}

void ReportLackMemory() { Report("Lack Memory"); }

// Releases a header whose elements are gone and frees its slot.
void ReleaseHeader(List& l, ListHeader* h) {
  Address p = h;
  DosDealloc(p, sizeof(ListHeader));
  ReleaseSlot(static_cast<uint16_t>(l & 0xFFFF));
  l = kNilList;
}

}  // namespace genlist

using namespace genlist;

void NewList(List& l) {
  uint16_t slot;
  if (!DosAvail(sizeof(ListHeader)) || !TakeSlot(slot)) {
    ListStatus = 6;
    ReportLackMemory();
    return;
  }
  Address p;
  DosAlloc(p, sizeof(ListHeader));
  auto* h = static_cast<ListHeader*>(p);
  h->parent = kNilList;
  h->marker = ListMarker;
  h->blocks = kNilList;
  h->position = 0;
  h->count = 0;
  h->first = kNilNode;
  h->cursor = kNilNode;
  h->last = kNilNode;
  HeaderSlot& s = Slots()[slot];
  s.header = RefOf(p);
  s.live = true;
  l = (static_cast<List>(s.generation) << 16) | slot;
  ListStatus = 0;
}

void DisposeList(List& l) {
  ListHeader* h = Resolve(l);
  if (h == nullptr) {
    ListStatus = 3;
    return;
  }
  if (h->parent != kNilList) {
    Report("Disposal of sublist before parent");
    // The former parent's element keeps the reference, which no longer
    // resolves once the slot's generation has moved on.
    h->parent = kNilList;
  }
  Delete(l, 1, h->count);
  h->marker = 0;
  List blocks = h->blocks;  // header fields are packed: work on a copy
  if (ListHeader* registry = Resolve(blocks)) {
    while (registry->count > 0) {
      // The entry and its node lie in the node block it names: unlink it
      // first, then give the blocks back.
      BlockEntry entry;
      std::memcpy(&entry, ElementBytes(NodeAt(registry->first)), sizeof entry);
      Delete(blocks, 1, 1);
      Address nodes = NodeAt(entry.nodeBlock);
      DosDealloc(nodes, entry.nodeBlockSize);
      if (entry.dataBlockSize > 0) Dealloc(entry.dataBlock, entry.dataBlockSize);
    }
    registry->marker = 0;
    ReleaseHeader(blocks, registry);
  }
  ReleaseHeader(l, h);
  ListStatus = 0;
}

bool IsList(List l) {
  const bool live = Resolve(l) != nullptr;
  ListStatus = live ? 0 : 3;
  return live;
}

void NilList(List& l) { l = kNilList; }

uint16_t ListLength(List l) {
  ListHeader* h = CheckList(l, "ListLength");
  if (h == nullptr) return 0;
  ListStatus = 0;
  return h->count;
}

uint16_t CurrentPos(List l) {
  ListHeader* h = Resolve(l);
  ListStatus = h ? 0 : 3;
  return h ? h->position : 0;
}

void StartGenList() {
  static bool started = false;
  if (started) return;
  started = true;
  StartVStorage();
  StartReportError();
  StartStrings();
  StartConversions();
  StartFileHandles();
  StartCommandLine();
  ListStatus = 0;
}
