// The pack journal's format: its name, its layout, its checksum, and the
// question whose journal a file is.
//
// A pack writes its whole plan into a journal beside the store before it
// changes a byte (ndx_journal_plan.h), and the next opening of the store
// finishes a pack that was cut short from it (ndx_journal_recovery.h). This
// module is what the two share: the bytes of each part, the buffers and the
// reader they are read through, and the header that names the store the
// journal belongs to (its device and i-node, and its name), so that a journal
// is only ever finished or deleted by its own store. doc/ndx-journal.md
// describes every byte.
#pragma once

#include <cstdint>
#include <cstring>

#include "indexed_file/ndx_format.h"
#include "platform/file_identity.h"
#include "text/strings.h"

// The capacity of a journal name with its NUL (the area a name is handed to
// DOS in).
inline constexpr uint16_t kJournalNameSize = 80;

// The name of the journal of the store at storePath: the store's name with its
// extension replaced by JNL (".JNL" added when it has none; "JN$" for a store
// whose own extension is JNL), in lower case when the name's letters are.
// "C:\MAIL\E-MAIL.MSG" gives "C:\MAIL\E-MAIL.JNL". FALSE, journal empty, when
// the name does not fit journal or DOS's name area.
bool JournalName(ConstStr storePath, Str journal);

// The 64-bit checksum of the journal and of the records it moves. The bytes
// are taken as little-endian 64-bit words from the first on, in blocks of
// four words; word i of a block goes into lane i, by multiplications and
// rotations, so that the four lanes are worked on side by side. Value joins
// the lanes, mixes in the last partial block and the byte count. The same
// bytes give the same value however they are handed to Add.
struct JournalChecksum {
  void Add(const void* bytes, uint32_t count);
  uint64_t Value() const;

  uint64_t lanes[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                       0x082EFA98EC4E6C89ull};
  unsigned char pending[32] = {};  // the bytes of the block not yet full
  uint64_t count = 0;              // bytes added
};

// ---- The layout -------------------------------------------------------------

inline constexpr char kJournalMagic[8] = {'N', 'D', 'X', 'J', 'R', 'N', 'L', '2'};
inline constexpr uint32_t kJournalStoreNameSize = 80;
inline constexpr uint32_t kJournalHeaderSize = 40 + kJournalStoreNameSize;
inline constexpr uint32_t kJournalTrailerSize = 24;
inline constexpr uint32_t kJournalMoveSize = 20;
inline constexpr uint32_t kJournalEntryItemSize = 2 + kIndexEntrySize;

// The kinds of the items between header and trailer.
inline constexpr uint16_t kMoveItem = 1;
// The record's bytes follow: a move onto its own old place, or one whose old
// place a later move of its wave writes over before it is committed.
inline constexpr uint16_t kCopiedMoveItem = 2;
inline constexpr uint16_t kEntryItem = 3;
// A move whose source lies behind the end of the packed store, which no write
// of the pack touches before the cut: as long as the store has its old size
// the record is copied again from there, and once the store is cut the move
// is done, since the pack commits its moves before the cut. So its record is
// not read for a checksum (the field is 0).
inline constexpr uint16_t kTailMoveItem = 4;

struct JournalHeader {
  int32_t sizeBefore = 0;                      // the store's size when the pack began
  int32_t indexOffsetBefore = 0;               // and its IndexOffset
  int32_t recordAreaStart = 0;                 // no record goes below it
  platform::FileIdentity store;                // the store the journal belongs to
  char storeName[kJournalStoreNameSize] = {};  // its name as the pack opened it
};

struct JournalTrailer {
  int32_t indexOffset = 0;  // of the packed store
  uint32_t entries = 0;
  uint32_t moves = 0;
  uint32_t length = 0;  // of the whole journal
  uint64_t checksum = 0;
};

struct JournalMove {
  uint16_t kind = kMoveItem;
  uint16_t length = 0;
  int32_t from = 0;
  int32_t to = 0;
  uint64_t checksum = 0;  // of the record's length bytes
};

template <class T>
void PutAt(char* bytes, uint32_t at, T value) {
  std::memcpy(bytes + at, &value, sizeof value);
}
template <class T>
T GetAt(const char* bytes, uint32_t at) {
  T value;
  std::memcpy(&value, bytes + at, sizeof value);
  return value;
}

void EncodeHeader(const JournalHeader& h, char* bytes);  // kJournalHeaderSize bytes
void DecodeHeader(const char* bytes, JournalHeader& h);
void EncodeMove(const JournalMove& m, char* bytes);  // kJournalMoveSize bytes
JournalMove DecodeMove(uint16_t kind, const char* bytes);

// ---- Whose journal ------------------------------------------------------------

// The header a pack of the store open as handle under storePath writes. FALSE
// when the store's identity cannot be had.
bool StoreHeader(uint16_t handle, ConstStr storePath, JournalHeader& h);

enum class JournalOwner {
  kNone,       // no file of the journal's name
  kNotOurs,    // a file that is not a journal, or the journal of another store
  kOurs,       // the journal of this store (whole or not)
  kCutHeader,  // a journal left before it was whole, its header cut short, lost or
               // torn: its pack never began, since a store is flagged "G" only
               // beside a whole journal on the disk
  kUnreadable,
};

// Whose the file open as journal is, for the store whose header would be
// store: a journal begins with the magic and a whole header, and belongs to
// the store of the same device and i-node and the same file name (without
// directory, without regard to case). An empty file, or one shorter than the
// magic, is not a journal, unless it is one that a pack made and left before
// its journal was whole (kCutHeader): cut off by a kill before its header, or
// left by a power cut with its bytes lost or torn (zeros where the magic
// should be, or a torn header that names no store in a journal whose trailer
// does not hold). header receives the journal's header when it is ours.
JournalOwner OwnerOf(uint16_t journal, const JournalHeader& store, JournalHeader& header);

// ---- Reading -----------------------------------------------------------------

// Reads n bytes at at into bytes; got tells how many arrived. A read that
// stops short (a bad spot further on) is followed up, so that the status is
// that of the failing spot itself: 0 when all arrived, 19 at the end of the
// file, else the failure.
uint16_t ReadRange(uint16_t handle, int32_t at, char* bytes, int32_t n, int32_t& got);

// A DOS block as large as memory allows between smallest and largest bytes,
// released at the end of the scope; size 0 when not even smallest is free.
class JournalBuffer {
 public:
  JournalBuffer(uint16_t largest, uint16_t smallest);
  ~JournalBuffer();
  JournalBuffer(const JournalBuffer&) = delete;
  JournalBuffer& operator=(const JournalBuffer&) = delete;
  char* bytes() const { return static_cast<char*>(at_); }
  uint16_t size() const { return size_; }

 private:
  Address at_ = nullptr;
  uint16_t size_ = 0;
};

inline constexpr uint16_t kJournalLargestBlock = 65532;
inline constexpr uint16_t kJournalStreamBlock = 16384;
inline constexpr uint16_t kJournalSmallestBlock = 256;

// The journal as it is read back, front to back from at, with the checksum of
// every byte read.
class JournalReader {
 public:
  JournalReader(uint16_t handle, const JournalBuffer& buffer, int32_t at, int32_t end)
      : handle_(handle), bytes_(buffer.bytes()), size_(buffer.size()), filePos_(at), end_(end) {}

  // FALSE when the journal ends first or a read fails (status then tells).
  bool Read(void* out, uint32_t count, bool summed = true);
  void StartSum(const JournalChecksum& sum) { sum_ = sum; }
  uint64_t sum() const { return sum_.Value(); }
  uint32_t read() const { return pos_; }
  uint16_t status() const { return status_; }

 private:
  bool Fill();

  uint16_t handle_;
  char* bytes_;
  uint16_t size_;
  int32_t filePos_;
  int32_t end_;
  uint16_t index_ = 0, valid_ = 0;
  uint32_t pos_ = 0;
  JournalChecksum sum_;
  uint16_t status_ = 0;
};

// A report of up to four pieces through ReportError.
void JournalReport(ConstStr a, ConstStr b = "", ConstStr c = "", ConstStr d = "");
