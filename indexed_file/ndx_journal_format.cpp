#include "indexed_file/ndx_journal_format.h"

#include <algorithm>

#include "dos/file_handles.h"
#include "dos/name_area.h"
#include "errors/report_error.h"
#include "platform/dos_files.h"
#include "storage/vstorage.h"

namespace {

constexpr uint64_t kMix1 = 0x87C37B91114253D5ull;
constexpr uint64_t kMix2 = 0x4CF5AD432745937Full;

// r must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined for a
// 64-bit value.
uint64_t Rotate(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// One word into the sum; the multiplications wrap on purpose.
uint64_t MixWord(uint64_t sum, uint64_t word) {
  word *= kMix1;
  word = Rotate(word, 31);
  word *= kMix2;
  sum ^= word;
  sum = Rotate(sum, 27);
  return sum * 5 + 0x52DCE729;
}

// One block of four words into the four lanes; the lanes do not wait for
// each other.
void MixBlock(uint64_t* lanes, const unsigned char* block) {
  for (int i = 0; i < 4; ++i) {
    uint64_t word;
    // Copied rather than read through a cast pointer, because a block may start at any address in
    // the caller's bytes.
    std::memcpy(&word, block + 8 * i, 8);
    lanes[i] = MixWord(lanes[i], word);
  }
}

// The file name of a path, behind its last drive or directory.
ConstStr BareName(ConstStr path) {
  const uint16_t n = Length(path);
  uint16_t start = 0;
  for (uint16_t i = 0; i < n; ++i) {
    const char c = path[i];
    if (c == '\\' || c == '/' || c == ':') start = static_cast<uint16_t>(i + 1);
  }
  return path.subspan(start);
}

// Compares without directory or case, so a store reached by another path still matches. Two empty
// names do not match.
bool SameBareName(ConstStr a, ConstStr b) {
  char x[kJournalStoreNameSize + 1], y[kJournalStoreNameSize + 1];
  Assign(BareName(a), x);
  Assign(BareName(b), y);
  UpperCase(x);
  UpperCase(y);
  return Length(x) > 0 && EqualStr(x, y);
}

}  // namespace

// The sum must not depend on how the bytes are split between calls, so only full blocks are mixed
// and the rest waits in pending. With 32-byte blocks, 10 bytes and then 30 give one block from 10
// + 22 bytes and leave 8 pending.
void JournalChecksum::Add(const void* bytes, uint32_t n) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  uint32_t fill = static_cast<uint32_t>(count % sizeof pending);
  count += n;
  if (fill != 0) {
    // The block begun by an earlier call first.
    const uint32_t k = std::min<uint32_t>(n, sizeof pending - fill);
    std::memcpy(pending + fill, p, k);
    p += k;
    n -= k;
    // Still short of a block: mixing now would take in bytes that were not added yet.
    if (fill + k < sizeof pending) return;
    MixBlock(lanes, pending);
  }
  for (; n >= sizeof pending; n -= sizeof pending, p += sizeof pending) MixBlock(lanes, p);
  std::memcpy(pending, p, n);
}

// Works on copies and leaves the state alone, so more bytes may be added afterwards. The lanes are
// rotated by different amounts so that exchanging two of them changes the result.
uint64_t JournalChecksum::Value() const {
  uint64_t v =
      Rotate(lanes[0], 1) + Rotate(lanes[1], 7) + Rotate(lanes[2], 12) + Rotate(lanes[3], 18);
  const uint32_t left = static_cast<uint32_t>(count % sizeof pending);
  for (uint32_t at = 0; at < left; at += 8) {
    // Zeroed first, since the last word may get fewer than 8 bytes.
    uint64_t word = 0;
    std::memcpy(&word, pending + at, std::min<uint32_t>(8, left - at));
    v = MixWord(v, word);
  }
  // The count tells apart inputs that the zero padding makes alike, such as three bytes and the
  // same three followed by a zero.
  v ^= count;
  // The final mix spreads every bit of the sum over the whole value.
  v ^= v >> 33;
  v *= 0xFF51AFD7ED558CCDull;
  v ^= v >> 33;
  v *= 0xC4CEB9FE1A85EC53ull;
  v ^= v >> 33;
  return v;
}

bool JournalName(ConstStr storePath, Str journal) {
  // Emptied before any check, so that each return of false leaves an empty name.
  if (!journal.empty()) journal[0] = '\0';
  const uint16_t n = Length(storePath);
  uint16_t start = 0;  // of the file name, behind the last drive or directory
  for (uint16_t i = 0; i < n; ++i) {
    const char c = storePath[i];
    if (c == '\\' || c == '/' || c == ':') start = static_cast<uint16_t>(i + 1);
  }
  uint16_t dot = n;
  bool lower = false;
  for (uint16_t i = start; i < n; ++i) {
    const char c = storePath[i];
    if (c == '.') dot = i;
    // The last letter of the file name, extension included, decides the case: "mail.MSG" gives
    // "mail.JNL".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) lower = c >= 'a';
  }
  if (start == n) return false;
  char ext[4] = "JNL";
  // Only an extension of exactly three characters can be JNL; with no dot, dot equals n and the
  // difference is 0.
  if (n - dot == 4) {
    char own[4] = {storePath[dot + 1], storePath[dot + 2], storePath[dot + 3], '\0'};
    UpperCase(own);
    // The journal must never be the store itself.
    if (EqualStr(own, "JNL")) ext[2] = '$';
  }
  if (lower) {
    for (char& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The length without the NUL: in "C:\MAIL\E-MAIL.MSG" the dot is at 14, so total is 18 and
  // journal needs 19 bytes.
  const uint32_t total = static_cast<uint32_t>(dot) + 4;
  if (total >= kNameArea || total >= journal.size()) return false;
  std::memcpy(journal.data(), storePath.data(), dot);
  journal[dot] = '.';
  std::memcpy(journal.data() + dot + 1, ext, 3);
  journal[total] = '\0';
  return true;
}

void EncodeHeader(const JournalHeader& h, char* b) {
  // Bytes that no field covers, such as 20 to 23, are written as zeros instead of leftover memory.
  std::memset(b, 0, kJournalHeaderSize);
  std::memcpy(b, kJournalMagic, sizeof kJournalMagic);
  PutAt(b, 8, h.sizeBefore);
  PutAt(b, 12, h.indexOffsetBefore);
  PutAt(b, 16, h.recordAreaStart);
  PutAt(b, 24, h.store.device);
  PutAt(b, 32, h.store.inode);
  std::memcpy(b + 40, h.storeName, kJournalStoreNameSize);
}

void DecodeHeader(const char* b, JournalHeader& h) {
  h.sizeBefore = GetAt<int32_t>(b, 8);
  h.indexOffsetBefore = GetAt<int32_t>(b, 12);
  h.recordAreaStart = GetAt<int32_t>(b, 16);
  h.store.device = GetAt<uint64_t>(b, 24);
  h.store.inode = GetAt<uint64_t>(b, 32);
  std::memcpy(h.storeName, b + 40, kJournalStoreNameSize);
  // The name comes from a file and may lack its NUL, which the string functions need to find its
  // end.
  h.storeName[kJournalStoreNameSize - 1] = '\0';
}

void EncodeMove(const JournalMove& m, char* b) {
  PutAt(b, 0, m.kind);
  PutAt(b, 2, m.length);
  PutAt(b, 4, m.from);
  PutAt(b, 8, m.to);
  PutAt(b, 12, m.checksum);
}

// The kind is passed in, already known to the caller, but b still points at the start of the
// entry, so the offsets are those of EncodeMove.
JournalMove DecodeMove(uint16_t kind, const char* b) {
  return JournalMove{kind, GetAt<uint16_t>(b, 2), GetAt<int32_t>(b, 4), GetAt<int32_t>(b, 8),
                     GetAt<uint64_t>(b, 12)};
}

// Fills in only the identity and the name, the two things OwnerOf compares; the sizes and offsets
// keep their defaults. FALSE when the identity cannot be had.
bool StoreHeader(uint16_t handle, ConstStr storePath, JournalHeader& h) {
  h = JournalHeader();
  Assign(storePath, Str(h.storeName, kJournalStoreNameSize));
  return platform::DosHandleIdentity(handle, h.store) == 0;
}

namespace {

// TRUE when every one of the n bytes is the magic's byte at its place or
// zero: what a power cut leaves of a journal's first bytes when the write of
// its header was lost or torn.
bool MagicOrZeros(const char* head, uint32_t n) {
  for (uint32_t i = 0; i < n && i < sizeof kJournalMagic; ++i) {
    if (head[i] != kJournalMagic[i] && head[i] != '\0') return false;
  }
  return true;
}

// TRUE when the file open as journal was written to its end: its trailer
// gives its length, and the checksum of all before it holds.
bool WholeJournal(uint16_t journal, int32_t size) {
  if (size < static_cast<int32_t>(kJournalHeaderSize + kJournalTrailerSize)) return false;
  const JournalBuffer buffer(kJournalStreamBlock, kJournalSmallestBlock);
  if (buffer.size() == 0) return true;  // cannot tell: taken for whole, so kept
  JournalReader in(journal, buffer, 0, size);
  char piece[256];
  for (int32_t left = size - 8; left > 0;) {
    const uint32_t k = std::min<uint32_t>(static_cast<uint32_t>(left), sizeof piece);
    if (!in.Read(piece, k)) return in.status() != 0;  // unreadable: kept
    left -= static_cast<int32_t>(k);
  }
  char tail[kJournalTrailerSize];
  int32_t got = 0;
  if (ReadRange(journal, size - static_cast<int32_t>(kJournalTrailerSize), tail,
                kJournalTrailerSize, got) != 0) {
    return true;
  }
  return GetAt<uint32_t>(tail, 12) == static_cast<uint32_t>(size) &&
         GetAt<uint64_t>(tail, 16) == in.sum();
}

}  // namespace

JournalOwner OwnerOf(uint16_t journal, const JournalHeader& store, JournalHeader& header) {
  const int32_t size = FileSize(journal);
  if (size < 0) return JournalOwner::kUnreadable;
  char head[kJournalHeaderSize];
  const auto n = static_cast<uint16_t>(std::min<int32_t>(size, kJournalHeaderSize));
  SeekFile(journal, 0, 0);
  if (n > 0 && ReadBytes(journal, head, n) != 0) return JournalOwner::kUnreadable;
  // A file such as a pack creates (the program's own user's, no one else's,
  // with no other name) that a pack left before its journal was whole: cut
  // off by a kill inside its header, or by a power cut that kept its name and
  // lost or tore its bytes. Its pack never began, since a store is flagged
  // "G" only beside a whole journal on the disk, and nothing is lost with it.
  // Any other file is never taken for a journal, and is left alone.
  const bool packs = platform::DosPrivateFile(journal);
  if (n < sizeof kJournalMagic || std::memcmp(head, kJournalMagic, sizeof kJournalMagic) != 0) {
    return packs && MagicOrZeros(head, n) ? JournalOwner::kCutHeader : JournalOwner::kNotOurs;
  }
  if (n < kJournalHeaderSize) return JournalOwner::kCutHeader;
  DecodeHeader(head, header);
  const bool ours = header.store == store.store && SameBareName(header.storeName, store.storeName);
  if (ours) return JournalOwner::kOurs;
  // A header torn by a power cut names no store; a whole journal of another
  // store that shares the name is kept, whatever its state.
  return packs && !WholeJournal(journal, size) ? JournalOwner::kCutHeader : JournalOwner::kNotOurs;
}

// Reads n bytes from offset at; got tells how many arrived, also on failure. n must fit in 16
// bits, the most one read can ask for.
uint16_t ReadRange(uint16_t handle, int32_t at, char* bytes, int32_t n, int32_t& got) {
  got = 0;
  SeekFile(handle, 0, at);
  while (got < n) {
    const uint16_t status = ReadBytes(handle, bytes + got, static_cast<uint16_t>(n - got));
    if (status == 0) {
      got = n;
      break;
    }
    if (status != 20) return status;
    // After status 20 the file position shows how far the read came. The loop goes on from there,
    // and gives up when nothing was gained, or it would never end.
    const int32_t pos = FilePosition(handle);
    if (pos <= at + got) return status;
    got = pos - at;
  }
  return 0;
}

JournalBuffer::JournalBuffer(uint16_t largest, uint16_t smallest) {
  // Halves the request until memory suffices: from 32768 down to 8192 it tries 32768, 16384 and
  // 8192. The test for 0 ends the loop even when smallest is 0. A size of 0 afterwards means no
  // buffer, and the destructor then frees nothing.
  for (size_ = largest; size_ >= smallest && size_ > 0; size_ = static_cast<uint16_t>(size_ / 2)) {
    if (DosAvail(size_)) {
      DosAlloc(at_, size_);
      return;
    }
  }
  size_ = 0;
}

JournalBuffer::~JournalBuffer() {
  if (size_ > 0) DosDealloc(at_, size_);
}

// Crosses buffer ends as often as count needs. With summed false the bytes stay out of the running
// sum, as a stored checksum must when it is compared with that sum. On FALSE, out may be partly
// filled.
bool JournalReader::Read(void* out, uint32_t count, bool summed) {
  auto* p = static_cast<char*>(out);
  while (count > 0) {
    if (index_ == valid_ && !Fill()) return false;
    const uint32_t n = std::min<uint32_t>(count, valid_ - index_);
    std::memcpy(p, bytes_ + index_, n);
    if (summed) sum_.Add(p, n);
    index_ = static_cast<uint16_t>(index_ + n);
    pos_ += n;
    p += n;
    count -= n;
  }
  return true;
}

// FALSE at end_ leaves status_ untouched, while a failed read sets it, which tells the two apart.
bool JournalReader::Fill() {
  const int32_t left = end_ - filePos_;
  if (left <= 0) return false;
  valid_ = static_cast<uint16_t>(std::min<int32_t>(size_, left));
  // Seeks before each read, so the handle may be moved elsewhere between two fills.
  SeekFile(handle_, 0, filePos_);
  status_ = ReadBytes(handle_, bytes_, valid_);
  if (status_ != 0) {
    valid_ = 0;
    return false;
  }
  filePos_ += valid_;
  index_ = 0;
  return true;
}

void JournalReport(ConstStr a, ConstStr b, ConstStr c, ConstStr d) {
  char message[200];
  Assign(a, message);
  Append(message, b);
  Append(message, c);
  Append(message, d);
  ReportError(ConstStr(message));
}
