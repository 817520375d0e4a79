// The writes that change an NdxFile in place: its state flag, its index, and
// the record bytes that a pack moves.
//
// These are the steps that WriteIndex, PackNdx and the recovery of a pack cut
// short (ndx_journal_recovery.h) have in common. They work on a descriptor
// whose file is open; none of them opens, sorts or releases anything. Each
// failure is reported where it happens (ReportFileStatus, or "NdxWrt" for the
// entries) and ends the step.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "indexed_file/ndx_format.h"

// The writes of WriteIndex after the flag "G": the mark, the entries, the
// offset and the cut, committed; then the flag "O", committed. For a caller
// that has set "G" itself. commitBeforeCut commits what was written before
// the cut as well: a pack whose journal trusts the moves of records from
// behind the packed end once the file is cut.
bool WriteIndexBehindFlag(NdxDescriptor* d, bool commitBeforeCut = false);
// The same without the flag "O": the mark, the entries, the offset and the
// cut, committed. For a caller that has more to commit before "O".
bool WriteIndexAndCut(NdxDescriptor* d, bool commitBeforeCut = false);

// A record's place in the file: its offset and its length.
struct Slot {
  int32_t offset;
  uint16_t length;
};

// The places of the records that the file's own index names, in the order of
// their offsets. FALSE when the file's flag is not "O" or its index cannot be
// read or is not one: the file then vouches for no deletion.
bool NamedInFile(const NdxDescriptor* d, std::vector<Slot>& named);

// Flags "G" in the head of every record whose entry in the index in memory is
// deleted, where the record there still says "O" and no named entry of the
// index in memory holds that byte; then commits. Of those, only the records
// that named (the file's own index, as NamedInFile gave it) holds too when
// namedToo, and only the others when not. A rebuild enters a record flagged
// "G" as deleted, so that a record once deleted stays so. A write that fails
// is reported, and the record then stays as it was.
void AbandonDeleted(NdxDescriptor* d, const std::vector<Slot>& named, bool namedToo);

// Writes flag as the file's state flag and commits it. FALSE (reported) when
// the write failed; the flag is then as it was.
bool WriteStateFlag(uint16_t handle, char flag);

// Commits the file open as handle: what was written reaches the disk before
// anything written after. FALSE (reported) when the host could not say so.
bool CommitMoves(uint16_t handle);

// The rule that keeps, through a power cut, every old place that the
// finishing of a pack may still read: the old place of a record moved
// without its bytes in the journal is written over only once that move is
// committed. The pack and the finishing of a pack both follow it.
class MoveGuard {
 public:
  // TRUE when a write that ends at end must wait for a commit: it reaches an
  // old place still needed.
  bool MustCommitBefore(int64_t end) const { return end > needed_; }
  void Committed() { needed_ = std::numeric_limits<int64_t>::max(); }
  // The record that was at from has been written to its new place (or
  // found there), and only its old place holds it for sure until a commit.
  void Moved(int32_t from) {
    if (from < needed_) needed_ = from;
  }

 private:
  int64_t needed_ = std::numeric_limits<int64_t>::max();  // the lowest old place still needed
};

// Copies count bytes of the open file from offset from to offset to, where
// to < from, front first, through one buffer as large as count when memory
// allows and otherwise the largest block to be had. FALSE, with "Mem"
// reported and the file untouched, when not even that can be had. Read and
// write failures are reported and the copy goes on; the result is then FALSE
// too, since the bytes at to are not all the bytes that were at from.
bool MoveBytes(uint16_t handle, int32_t from, int32_t to, uint16_t count);

// The pack's rule for one record, shared by the pack and its journal: with the
// records before it ending at pos, e's record moves down to pos when it lies
// above it, and its slot shrinks to its length; pos then moves past it.
IndexEntry PackedPlace(const IndexEntry& e, int32_t& pos);
// Where the packed records begin: at the lowest entry's offset (the index
// sorted by offset), but never below the end of the structure block.
int32_t PackStart(const NdxDescriptor* d, const IndexEntry& lowest);

// The orders of SortList for index entries: by offset, ascending; by name,
// descending (the greater name first).
int16_t EntryOffsetOrder(const void* a, uint16_t sizeA, const void* b, uint16_t sizeB);
int16_t EntryNameOrder(const void* a, uint16_t sizeA, const void* b, uint16_t sizeB);

// A read or write of a move that failed is reported (a short write has been
// by WriteBytes already), and the copy goes on; TRUE when it went.
bool MoveStatus(uint16_t status);
