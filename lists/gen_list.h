// GenList: ordered, numbered lists of variable-size elements with a kind tag.
//
// Lists are the common currency of the system: a record of an indexed file is a
// list of fields whose values may themselves be lists, the index of such a file
// is a list of fixed-size entries, a text file in memory is a list of lines.
// Elements are numbered from 1; every numbered access moves the list's cursor,
// starting from whichever of first element, last element and cursor is
// nearest, so walking a list in order costs one step per element.
//
// A List is a 32-bit reference: the low word is a slot in the table of live
// list headers (FFFFh: nil), the high word the generation of that slot, so a
// reference to a disposed list never resolves again, even when the slot has
// been reused: slots are reused only once all 65535 are in the table, oldest
// first, and a slot whose generation has taken every value is retired. A sublist element holds its
// child's 4-byte List as its data. Headers and nodes come from DosAlloc, element data of single
// nodes from Alloc; element data never moves while the element exists.
//
// A list owns its elements, their storage and its child lists. Every operation
// sets ListStatus; failures are reported through ReportError and, when the user
// continues, the operation returns or carries on as described at each
// declaration.
#pragma once

#include <cstdint>

#include "storage/vstorage.h"
#include "text/strings.h"

using List = uint32_t;

// The nil list: slot FFFFh, generation 0.
constexpr List kNilList = 0x0000FFFF;

// A live header carries this marker; a disposed one does not.
constexpr uint16_t ListMarker = 0xD038;

// The largest element count a join may produce, the largest node block and the
// largest serialised list.
constexpr uint32_t MaxBlock = 65535;

// Element kinds with a meaning to the system; any other value is the caller's.
constexpr int16_t kSubListKind = -1;     // data: the 4-byte List of a child
constexpr int16_t kTextKind = -2;        // characters, normally ending in NUL
constexpr int16_t kIndexEntryKind = -3;  // an entry of an indexed file's index
constexpr int16_t kBlockEntryKind = 0;   // an entry of a list's block registry

// The result of the last operation:
//   0 done; 1 done, element shorter than the buffer (or a trailing partial
//   record); 2 element cut to the caller's buffer; 3 not a live list;
//   4 element 0 asked for; 5 element beyond the last; 6 not enough memory;
//   8 element is not a sublist.
extern uint8_t ListStatus;

// Compares two elements: greater than 0 when a sorts after b.
using CompareProc = int16_t (*)(const void* a, uint16_t sizeA, const void* b, uint16_t sizeB);

// ---- Lifecycle -----------------------------------------------------------

// Makes l a new empty list; whatever l held is overwritten, not released.
// No memory: "Lack Memory", ListStatus 6, l unchanged.
void NewList(List& l);

// Releases l with all its elements, child lists and blocks, and sets l to nil.
// Not a live list: returns quietly. A child of a sublist element (parent set)
// is reported as "Disposal of sublist before parent" and, on continue,
// disposed anyway; its former parent's element then names a dead list, which
// every operation of the parent skips.
void DisposeList(List& l);

// TRUE when l names a live list (ListStatus 0), else FALSE (ListStatus 3).
// Never reports.
bool IsList(List l);

// Sets l to nil without releasing anything.
void NilList(List& l);

// The element count; 0 with "Uninit. list passed to ListLength" when l is not
// live.
uint16_t ListLength(List l);

// The cursor's position (0 in an empty list); 0 without a report when l is not
// live.
uint16_t CurrentPos(List l);

// ---- Reading -------------------------------------------------------------
//
// Operations that seek by number report "Can't move to list spot " + n when
// the element does not exist and, on continue, work on the element where the
// cursor now stands (the last element when n was beyond the end); ListStatus
// then stays 4 or 5, so that the caller still sees the element was missing.
// On an empty list there is none: they return after the report without
// touching anything.

// Element n in place: its address (valid while the element exists), size and
// kind; no copy is made.
void Get(List l, uint16_t n, Address& address, uint16_t& size, int16_t& kind);

// Copies element n into buffer (capacity bytes). ListStatus 0 when it fills
// the buffer exactly, 1 when shorter (a text then gets a NUL after its bytes),
// 2 with "GetElmt Overflow" when cut, except for a text whose cut part is only
// its terminator or whose first capacity bytes hold a NUL (then 0).
void GetElmt(List l, uint16_t n, void* buffer, uint16_t capacity, int16_t& kind);
void GetElmt(List l, uint16_t n, Str buffer, int16_t& kind);

// Moves the cursor step elements (back when negative), stopping at the first
// or last element, then copies the element there as GetElmt does; cut
// elements give ListStatus 2 and "Overflow in NextElmt", texts included.
// On an empty list: ListStatus 5, nothing copied.
void NextElmt(List l, int16_t step, void* buffer, uint16_t capacity, int16_t& kind);
void NextElmt(List l, int16_t step, Str buffer, int16_t& kind);

// The kind of element n, read with Get; 0 when l is not live or empty.
int16_t ElementKind(List l, uint16_t n);

// The child list of sublist element n. It still belongs to l: never dispose
// it. Not a sublist: ListStatus 8, "Non-list passed to GetChildList", child
// unchanged. l must be live.
void GetChildList(List l, uint16_t n, List& child);

// ---- Editing -------------------------------------------------------------

// Inserts a copy of size bytes at address as element n (appended when n is
// beyond the last). A text (kind -2) is stored up to its first NUL plus a NUL.
// A sublist (kind -1) whose 4 bytes name a live list makes l that list's
// parent and owner; a list owns exactly the children whose parent it is, so
// bytes that merely look like a reference are never disposed. n = 0:
// "GenList ref. out of range", ListStatus 4. No memory, or a list that holds
// 65535 elements already: "Lack Memory", ListStatus 6, nothing inserted.
void InsertBytes(const void* address, uint16_t size, int16_t kind, List l, uint16_t n);
// As InsertBytes with the whole array (its full capacity) as the data.
void Insert(ConstStr data, int16_t kind, List l, uint16_t n);

// Gives element n new contents and kind. A child list the element held is
// disposed unless the new data names the same list. A shorter text keeps the
// element's storage (ListStatus 1). The new storage is obtained before the old
// is released, so on "Lack Memory" (ListStatus 6) the element is unchanged.
void ReplaceBytes(const void* address, uint16_t size, int16_t kind, List l, uint16_t n);
void Replace(ConstStr data, int16_t kind, List l, uint16_t n);

// Sets the kind of element n; the data is not touched. l must be live.
void SetKind(List l, uint16_t n, int16_t kind);

// Deletes up to n elements from number from on, disposing child lists.
// from beyond the last: "GenList ref. out of range", ListStatus 5.
void Delete(List l, uint16_t from, uint16_t n);

// Moves all elements of a into b so that a's first becomes element n of b
// (n = 0 or 1: in front; n beyond the end: appended), b takes over a's
// blocks and child lists, a's header is released and a set to nil. b keeps
// its own parent link. b's cursor ends on its first element. More than
// MaxBlock elements together: "Join too long", nothing changes.
void Join(List& a, List& b, uint16_t n);

// A deep copy of l in single nodes; child lists are copied too (a sublist
// element whose list is gone is copied as nil). l is read element by element,
// so its cursor ends on its last element.
// The copy's cursor is on element 1 (ListStatus 5 when l is empty).
void Copy(List l, List& newList);

// The number of the first element from from towards to (downwards when
// to <= from) whose bytes contain pattern (the characters before its NUL);
// offset is the byte offset found. 0 when none, when l is not live or from
// does not exist (no report).
uint16_t FindInList(ConstStr pattern, List l, uint16_t from, uint16_t to, uint16_t& offset);

// Sorts l ascending by compare, exchanging element contents between nodes
// (nodes are never relinked, data never moved); only compare's "greater than
// 0" is used. Equal elements keep no order; the cursor keeps its number.
// l must be live. Sorted, reversed and equal keys cost as much as random ones.
void SortList(List l, CompareProc compare);

// The address of the variable l itself: a sublist element's 4 data bytes are
// taken from there.
Address ListAddress(List& l);

// Sets ListStatus to 0 and starts the modules the lists use. Runs once.
void StartGenList();
