// The inner structures of GenList, shared by its sources and by nobody else.
//
// A header and its nodes live in DOS memory; node links are 32-bit heap
// references so that a node packs into 17 bytes and a node block of 3855 nodes
// fits one 65535-byte block. A List resolves to its header through the table
// of live headers kept in list_model.cpp.
#pragma once

#include <cstdint>

#include "lists/gen_list.h"
#include "storage/vstorage.h"

namespace genlist {

using NodeRef = uint32_t;
// Node links use the whole word as nil: a node inside a node block may sit at
// an odd offset whose low word happens to be FFFFh.
constexpr NodeRef kNilNode = 0xFFFFFFFF;

#pragma pack(push, 1)
struct ListHeader {
  List parent;  // the list holding this one as a sublist element, or nil
  uint16_t marker;
  List blocks;  // registry of bulk blocks, or nil
  uint16_t position;
  uint16_t count;
  NodeRef first;
  NodeRef cursor;
  NodeRef last;
};

struct ListNode {
  uint8_t bulk;  // 1: lies in a registered node block, data in a data block;
                 // see BytesRegistered and InNodeBlock for what sorting adds
  uint16_t size;
  NodeRef previous;
  NodeRef next;
  int16_t kind;
  Handle data;  // single node: its Alloc block; bulk: heap offset of its bytes
};

struct BlockEntry {
  uint32_t nodeBlock;
  uint16_t nodeBlockSize;
  Handle dataBlock;
  uint16_t dataBlockSize;
};
#pragma pack(pop)

static_assert(sizeof(ListNode) == 17);

// The most nodes one node block holds (65535 DIV 17), and so the deepest
// nesting a list loaded in place can have. Copying loaders keep to the same
// depth, so that every walk through the levels has a bounded stack.
constexpr uint32_t kMaxNodes = MaxBlock / sizeof(ListNode);
static_assert(sizeof(BlockEntry) == 12);

// A sort moves contents between nodes but never the nodes themselves, so a
// node inside a node block may come to hold bytes of its own, and a node of
// its own bytes that lie in a registered data block. Bit 0 of bulk says where
// the bytes are; bit 1 is set when the node's place differs from that (as
// built, both agree: 0 a node of its own, 1 a node of a node block).
inline bool BytesRegistered(const ListNode* node) { return (node->bulk & 1) != 0; }
inline bool InNodeBlock(const ListNode* node) {
  return (((node->bulk >> 1) ^ node->bulk) & 1) != 0;
}
inline uint8_t BulkFlags(bool bytesRegistered, bool inNodeBlock) {
  return static_cast<uint8_t>((bytesRegistered ? 1 : 0) | (bytesRegistered != inNodeBlock ? 2 : 0));
}

// Heap reference <-> host address.
ListNode* NodeAt(NodeRef r);
NodeRef RefOf(const void* p);

// The header of a live list, or nullptr (stale, nil, disposed).
ListHeader* Resolve(List l);
// Resolve, or report "Uninit. list passed to " + name with ListStatus 3.
ListHeader* CheckList(List l, const char* name);

// Puts the cursor on element n (ListStatus 0, 4 or 5 as the seek ends).
bool Seek(ListHeader* h, uint16_t n);
// As Seek, reporting a failure. TRUE when the cursor stands on an element to
// work on afterwards (always FALSE for an empty list). failed receives the
// seek's status when it failed, 0 otherwise.
bool ReportedSeek(ListHeader* h, uint16_t n, uint8_t& failed);

// The element that operation name reaches for number n: the live-list check
// (reported under name, or quiet when name is nullptr) and the reported seek.
// nullptr when there is none to work on; failed as for ReportedSeek.
ListNode* ElementAt(List l, uint16_t n, const char* name, uint8_t& failed);

// The element's bytes; valid while the element exists.
uint8_t* ElementBytes(const ListNode* node);
// The child list a sublist element owns: kind -1, 4 bytes naming a live list
// whose parent is owner. Nil otherwise (stale references, foreign bytes).
List OwnedChild(List owner, const ListNode* node);
// Disposes the child the node owns, if any, after clearing its parent link.
void DisposeOwnedChild(List owner, const ListNode* node);
// Makes l the parent of the list named by a sublist's data, when it is live.
void AdoptChild(List l, int16_t kind, const void* data, uint32_t size);

// Appends a linked node at the end of h's chain (count and position follow).
void LinkLast(ListHeader* h, ListNode* node);

// Characters before the first NUL among size bytes (size when there is none).
uint16_t TextChars(const void* data, uint16_t size);
// Stored size of kind -2 data: bytes before the first NUL plus one.
inline uint32_t StoredTextSize(const void* data, uint16_t size) {
  return static_cast<uint32_t>(TextChars(data, size)) + 1;
}

// Releases the header of a list whose elements and blocks are gone; l := nil.
void ReleaseHeader(List& l, ListHeader* h);

// Reports through ReportError.
void Report(const char* text);
void ReportComposed(const char* text, const char* name);
void ReportLackMemory();

}  // namespace genlist
