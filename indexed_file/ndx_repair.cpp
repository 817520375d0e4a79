#include "indexed_file/ndx_repair.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "calendar/command_line.h"
#include "calendar/dates.h"
#include "dos/file_handles.h"
#include "errors/file_status.h"
#include "errors/keys.h"
#include "errors/message_file.h"
#include "errors/report_error.h"
#include "indexed_file/ndx_open.h"
#include "indexed_file/ndx_pack.h"
#include "indexed_file/ndx_write.h"
#include "lists/gen_list.h"
#include "storage/vstorage.h"
#include "text/conversions.h"
#include "text/text_streams.h"

namespace {

constexpr char kDamagedFile[] = "Damaged file. Will attempt to rebuild it";
constexpr char kIrreparable[] = "NdxFile may be irreparably damaged";
constexpr char kIllegalCharacter[] = "\" \": illegal character at ";
constexpr char kCorrupted[] = "= file offset. This record has been corrupted: \"";
constexpr char kDuplicate[] = "Duplicate RecName found. Will try to make it unique";
constexpr char kTrying[] = "Trying \"";
constexpr char kNoteNewName[] = "\".  Please note new name";
constexpr char kTruncateQuestion[] = "Do you want to truncate the file here? ";
constexpr char kSkipping[] = "Skipping over this data:";

constexpr uint8_t kMark = 0xFD;
constexpr uint16_t kLargestReadBuffer = 65000;

bool started = false;

void DamageHandler(NdxFile& f) { RepairNdx(f); }

// A record entered under a name other than the one it holds (a duplicate made
// unique, blanks compressed, a name cut to the index's 20 characters): it is
// written again under the entered name behind the records, so that its entry
// and its head agree and it can be read by that name, and its old copy is
// flagged "G" once the new index is written.
struct Rename {
  int32_t offset;
  uint16_t length;
  uint16_t capacity;
  char name[kRecNameBuffer];
};

// Skipped bytes go to standard output as they are, NUL bytes included, in
// writes of up to this many.
class Echo {
 public:
  void Put(uint8_t c) {
    bytes_[n_++] = static_cast<char>(c);
    if (n_ == sizeof bytes_) Flush();
  }
  void Flush() {
    if (n_ > 0) WriteBytes(1, bytes_, n_);
    n_ = 0;
  }

 private:
  char bytes_[255];
  uint16_t n_ = 0;
};

// One rebuild: a single sequential pass over the file through one buffer.
class Scan {
 public:
  explicit Scan(NdxFile f) : f_(f), d_(NdxAddress(f)) {}

  bool Run() {
    if (!StartReader()) {
      ReportKey("Mem");
      Abandon();
      return false;
    }
    const int32_t fileSize = remaining_;
    const uint16_t structureLength = GetWord();
    if (fileSize < 65535 && structureLength > fileSize) ReportError(ConstStr(kIrreparable));
    for (uint32_t k = 0; k < structureLength && !eof_; ++k) GetByte();
    depth_ = 1;
    begun_ = false;
    recStart_ = 0;
    lastGood_ = 0;

    for (;;) {
      while (!eof_ && !stop_) {
        uint8_t c = GetByte();
        if (c == kMark) {
          Mark(GetByte());
        } else if (BetweenElements()) {
          // A record holds elements only: a stray byte is damage (a torn
          // write), and the record is not passed off as a message.
          Resync();
        }
        if (stop_) break;
        if (begun_) {
          begun_ = false;
          EnterRecord(pos_ - 4);
          if (ReadHead()) {
            ReadName(static_cast<char>(GetByte()));
          } else {
            std::memset(lastName_, 0, sizeof lastName_);
            Resync();
          }
        }
      }
      // A record still open at the index mark or at the end of the file was
      // cut short (a torn write): its bytes are no message, and the whole
      // records behind the tear, which the scan took for its elements, are
      // found again.
      if (depth_ > 1 && recStart_ != 0 && recStart_ != resynced_ && !cut_ && Resync()) continue;
      break;
    }

    bool write = true;
    if (stop_) {
      // The last record's slot runs up to the index mark, or to the cut; its
      // block ends at its closing mark (a record that closed before damage
      // was found keeps its length).
      int32_t end = pos_ - 2;
      if (keptEnd_ != 0) {
        end = keptEnd_;
      } else if (depth_ == 1 && lastGood_ > recStart_) {
        end = lastGood_;
      }
      Complete(pos_ - 2, end);
      d_->indexOffset = pos_ - 2;
    } else if (recStart_ == 0) {
      // Neither a record nor an index mark: nothing here is known to be an
      // NdxFile's, so nothing is overwritten.
      ReportKey("NotNdx");
      Abandon();
      write = false;
    } else if (keptEnd_ != 0 || (depth_ == 1 && lastGood_ > recStart_)) {
      // The last record closed before the end of the file: it is whole and
      // keeps its entry; the index goes behind everything there is.
      Complete(pos_, keptEnd_ != 0 ? keptEnd_ : lastGood_);
      d_->indexOffset = pos_;
    } else {
      // The record that runs into the end of the file gets no entry.
      d_->indexOffset = recStart_;
    }
    if (size_ > 0) DosDealloc(buffer_, size_);
    d_->recordBufferSize = 0;
    if (!write) return false;
    if (renames_.empty()) return WriteIndex(f_);
    return WriteRenamed();
  }

 private:
  // The records entered under another name than their own are written again
  // behind the others under that name, the index behind them, and then the
  // old copies are flagged "G" (abandoned). A power cut before the flag "O"
  // makes the next opening rebuild again, from the record heads in front of
  // the first index mark, and every old copy is as it was until "O" is
  // committed; so the copies stay behind the old index mark until they and
  // the new index are on the disk: the first copy is written there but for
  // its opening mark, whose letter then turns the index mark into the copy's
  // in one byte. A rebuild cut short before that finds the records as they
  // were, and never the torn bytes of a copy or of the old index behind it.
  // One cut is not covered: between that byte and "O" the next rebuild finds
  // a renamed record in both places and renames the old copy again, so that
  // the record is there twice, under two names; nothing is lost. No single
  // byte turns both an old copy's flag and its copy's. After "O", an old copy
  // not yet flagged lies in a deleted slot, where nothing reads it. A record
  // whose new block would not fit a length keeps its place and its entry.
  bool WriteRenamed() {
    const uint16_t h = d_->handle;
    if (!WriteStateFlag(h, kAbandonedFlag)) return false;
    // Every block is read before the first is written.
    std::vector<std::string> blocks(renames_.size());
    for (size_t i = 0; i < renames_.size(); ++i) {
      if (!RenamedBlock(renames_[i], blocks[i])) blocks[i].clear();
    }
    const int32_t start = d_->indexOffset;
    char mark[2] = {};
    SeekFile(h, 0, start);
    const bool behindMark =
        ReadBytes(h, mark, sizeof mark) == 0 && std::memcmp(mark, IndexMark, 2) == 0;
    int32_t at = start;
    std::vector<std::pair<Rename, IndexEntry>> moved;
    for (size_t i = 0; i < renames_.size(); ++i) {
      const Rename& r = renames_[i];
      const std::string& block = blocks[i];
      if (block.empty()) continue;
      // The first copy's opening mark waits (its mark byte is the index
      // mark's already).
      const uint16_t skip = behindMark && at == start ? 2 : 0;
      SeekFile(h, 0, at + skip);
      const uint16_t status =
          WriteBytes(h, block.data() + skip, static_cast<uint16_t>(block.size() - skip));
      if (status != 0) {
        ReportFileStatus(status);
        return false;
      }
      IndexEntry e{};
      std::memcpy(e.recName, r.name, strnlen(r.name, kRecNameLength));
      e.offset = at;
      e.length = e.capacity = static_cast<uint16_t>(block.size());
      moved.emplace_back(r, e);
      at += static_cast<int32_t>(block.size());
    }
    const uint16_t n = ListLength(d_->index);
    for (uint32_t i = 1; i <= n; ++i) {
      IndexEntry e{};
      int16_t kind = 0;
      GetElmt(d_->index, static_cast<uint16_t>(i), &e, sizeof e, kind);
      for (const auto& [r, copy] : moved) {
        if (e.offset == r.offset && std::strncmp(e.recName, r.name, kRecNameLength) == 0) {
          ReplaceBytes(&copy, sizeof copy, kIndexEntryKind, d_->index, static_cast<uint16_t>(i));
        }
      }
    }
    for (const auto& [r, copy] : moved) {
      IndexEntry old{};
      old.offset = r.offset;
      old.capacity = r.capacity;
      InsertBytes(&old, sizeof old, kIndexEntryKind, d_->index, ListLength(d_->index) + 1);
    }
    d_->indexOffset = at;
    if (!WriteIndexAndCut(d_)) return false;
    if (behindMark && !moved.empty()) {
      SeekFile(h, 0, start + 1);
      const uint16_t status = WriteBytes(h, &BeginMark[1], 1);
      if (status != 0) {
        ReportFileStatus(status);
        return false;
      }
      CommitFile(h);
    }
    if (!WriteStateFlag(h, kCurrentFlag)) return false;
    for (const auto& [r, copy] : moved) {
      SeekFile(h, 0, r.offset + kRecordFlagOffset);
      const char flag = kAbandonedFlag;
      const uint16_t status = WriteBytes(h, &flag, 1);
      if (status != 0) ReportFileStatus(status);
    }
    CommitFile(h);
    return true;
  }

  // The block of the record r under its new name: its head made again, its
  // fields as they are. FALSE when it cannot be read or would be too long.
  bool RenamedBlock(const Rename& r, std::string& block) {
    std::string old(r.length, '\0');
    SeekFile(d_->handle, 0, r.offset);
    if (r.length <= kRecordFlagOffset || ReadBytes(d_->handle, old.data(), r.length) != 0 ||
        old.compare(0, kRecordFlagOffset, kRecordHead, kRecordFlagOffset) != 0) {
      return false;
    }
    // The head's text ends at its end mark; an escape inside it is a pair.
    size_t end = kRecordFlagOffset + 1;
    while (end + 1 < old.size() && !(old[end] == static_cast<char>(kMark) && old[end + 1] == 'E')) {
      end += old[end] == static_cast<char>(kMark) ? 2 : 1;
    }
    if (end + 1 >= old.size()) return false;
    block.assign(kRecordHead, kRecordFlagOffset);
    block += old[kRecordFlagOffset];
    block.append(r.name, strnlen(r.name, kRecNameLength));
    block += '\0';
    block += old.substr(end);
    if (block.size() <= 0xFFFF) return true;
    block.clear();
    return false;
  }

  // The index stays empty and lies at the end of the file.
  void Abandon() {
    d_->indexOffset = std::max<int32_t>(FileSize(d_->handle), 0);
    d_->dirty = false;
  }

  // Damage inside the record begun at recStart_ that the element encoding
  // shows (a mark out of place, a stray byte, a record cut short): the
  // record is reported as corrupted and entered as deleted, and the scan
  // goes on at the next record head behind its own head, so that whole
  // records that the damaged one seemed to hold are found again. An index
  // mark that is not the file's is passed over. TRUE when a head was found
  // and entered; FALSE at the index mark (stop_) or at the end of the file.
  bool Resync() {
    const int32_t mark = stop_ ? pos_ - 2 : fileMark_;
    resynced_ = recStart_;
    ReportCorrupted(pos_);
    lastName_[0] = '\0';
    keptEnd_ = 0;
    pos_ = recStart_ + 1;
    remaining_ = fileSize_ - pos_;
    index_ = valid_ = size_;
    eof_ = remaining_ <= 0;
    stop_ = false;
    while (!eof_) {
      if (GetByte() != kMark || eof_) continue;
      const uint8_t letter = GetByte();
      if (letter == 'X' && (mark < 0 || pos_ - 2 == mark)) {
        stop_ = true;
        return false;
      }
      if (EnterHeadAt(letter)) return true;
    }
    return false;
  }

  // After a mark byte and its letter: when they and what follows are a
  // record head (a list whose first element is a text beginning with the
  // flag "O" or "G"), enters that record and reads its name; TRUE then. The
  // bytes it read are gone either way.
  bool EnterHeadAt(uint8_t letter) {
    if (letter != 'B' || GetWord() != 0xFFFF || GetByte() != kMark || GetByte() != 'B' ||
        GetWord() != 0xFFFE) {
      return false;
    }
    const char flag = static_cast<char>(GetByte());
    if (flag != kCurrentFlag && flag != kAbandonedFlag) return false;
    depth_ = 2;
    inPayload_ = false;
    EnterRecord(pos_ - 9);
    ReadName(flag);
    return true;
  }

  // The offset of the index mark that the file's last 4 bytes name, when
  // the mark is there; -1 otherwise.
  int32_t FileMark() {
    int32_t p = -1;
    char mark[2] = {};
    if (fileSize_ < 6) return -1;
    SeekFile(d_->handle, 0, fileSize_ - 4);
    if (ReadBytes(d_->handle, &p, sizeof p) != 0 || p < 0 || p > fileSize_ - 6) return -1;
    SeekFile(d_->handle, 0, p);
    if (ReadBytes(d_->handle, mark, sizeof mark) != 0) return -1;
    return static_cast<uint8_t>(mark[0]) == kMark && mark[1] == 'X' ? p : -1;
  }

  bool StartReader() {
    pos_ = 0;
    remaining_ = std::max<int32_t>(FileSize(d_->handle), 0);
    fileSize_ = remaining_;
    fileMark_ = FileMark();
    if (remaining_ == 0) {
      eof_ = true;
      return true;
    }
    size_ = static_cast<uint16_t>(
        std::min<int32_t>({remaining_, kLargestReadBuffer, LargestBlock(5000)}));
    if (size_ == 0 || !DosAvail(size_)) {
      size_ = 0;
      return false;
    }
    DosAlloc(buffer_, size_);
    index_ = valid_ = size_;
    return true;
  }

  uint8_t GetByte() {
    if (remaining_ == 0) {
      eof_ = true;
      return 0;
    }
    if (index_ >= valid_) {
      if (remaining_ < size_) valid_ = static_cast<uint16_t>(remaining_);
      SeekFile(d_->handle, 0, pos_);
      const uint16_t status = ReadBytes(d_->handle, buffer_, valid_);
      if (status != 0 && status != 19 && status != 20) ReportFileStatus(status);
      index_ = 0;
    }
    const uint8_t c = static_cast<const uint8_t*>(buffer_)[index_++];
    ++pos_;
    if (--remaining_ == 0) eof_ = true;
    return c;
  }

  uint16_t GetWord() {
    const uint8_t low = GetByte();
    return static_cast<uint16_t>(low | (GetByte() << 8));
  }

  // Inside a record, between its elements (or a list's): where only a mark
  // may stand.
  bool BetweenElements() const { return depth_ >= 2 && !inPayload_; }

  // The letter after a mark byte. Inside a record the marks must nest as the
  // element encoding has them: an element begins only where a list holds
  // elements, an escape stands only in a payload. Anything else is damage,
  // as an illegal letter is.
  void Mark(uint8_t letter) {
    switch (letter) {
      case 'B': {
        if (inPayload_) {
          // Damage: perhaps a torn record running into the head of a whole
          // one, which Resync then finds here.
          Resync();
          break;
        }
        if (remaining_ < 2) {
          // An element cut off by the end of the file opens nothing.
          GetWord();
          break;
        }
        ++depth_;
        const uint16_t kind = GetWord();
        inPayload_ = depth_ > 2 && kind != 0xFFFF;
        if (depth_ == 2) begun_ = true;
        if (depth_ == 2 && kind != 0xFFFF) headOk_ = false;
        break;
      }
      case 'E':
        inPayload_ = false;
        --depth_;
        if (depth_ == 1) lastGood_ = pos_;
        if (depth_ == 0) {
          ReportError(ConstStr(kIrreparable));
          Dialogue();
          lastGood_ = pos_;
        }
        break;
      case 'X':
        stop_ = true;
        break;
      case 'R':
        if (BetweenElements()) Resync();
        break;
      default: {
        char message[64];
        Assign(kIllegalCharacter, message);
        message[1] = static_cast<char>(letter);
        AppendNumber(message, pos_);
        ReportError(ConstStr(message));
        Dialogue();
      }
    }
  }

  static void AppendNumber(Str s, int32_t n) {
    char digits[16];
    LongToText(n, 0, digits);
    Append(s, digits);
  }

  // Enters the current record with its slot ending at slotEnd and its block
  // at end (an empty name: a deleted entry of length 0).
  void Complete(int32_t slotEnd, int32_t end) {
    IndexEntry entry{};
    entry.offset = recStart_;
    // Slot sizes are 16-bit: a larger gap wraps, as the format holds no more.
    entry.capacity = static_cast<uint16_t>(slotEnd - recStart_);
    entry.length = lastName_[0] != '\0' ? static_cast<uint16_t>(end - recStart_) : 0;
    AddEntry(f_, entry, lastName_);
    if (entry.offset == 0 || lastName_[0] == '\0') return;
    const std::string entered(entry.recName, strnlen(entry.recName, kRecNameLength));
    if (entered == ownName_) return;
    Rename r{entry.offset, entry.length, entry.capacity, {}};
    std::memcpy(r.name, entered.data(), entered.size());
    renames_.push_back(r);
  }

  // Completes the entry of the record before the head at headStart.
  void EnterRecord(int32_t headStart) {
    Complete(headStart, keptEnd_ != 0 ? keptEnd_ : lastGood_);
    recStart_ = headStart;
    keptEnd_ = 0;
  }

  // The opening mark and kind of the record's first element, which must be a
  // text: FALSE when the record's head is not one (or the record no list).
  bool ReadHead() {
    const bool list = headOk_;
    headOk_ = true;
    const uint16_t mark = GetWord();
    const uint16_t kind = GetWord();
    return list && mark == (kMark | 'B' << 8) && kind == 0xFFFE;
  }

  // The name after the flag, up to the first element's end mark.
  // The record's own name (its head's text after the flag, up to a NUL, the
  // escapes read back) is kept as it is, to be compared with the name the
  // record is entered under.
  void ReadName(char flag) {
    std::memset(lastName_, 0, sizeof lastName_);
    ownName_.clear();
    bool ownEnded = false;
    uint16_t n = 0;
    bool closed = false;
    bool marks = flag == static_cast<char>(kMark) || flag == '\0';
    for (;;) {
      uint8_t c = GetByte();
      if (eof_) break;
      if (c == kMark) {
        const uint8_t letter = GetByte();
        if (letter == 'E') {
          closed = true;
          break;
        }
        if (letter == 'R') {
          if (!ownEnded) ownName_.push_back(static_cast<char>(kMark));
        } else if (letter == 'B') {
          // A name cut short by a tear, perhaps at the head of a whole
          // record, which Resync then finds here.
          inPayload_ = false;
          Resync();
          return;
        } else {
          marks = true;
        }
      } else {
        if (c == '\0') ownEnded = true;
        if (!ownEnded) ownName_.push_back(static_cast<char>(c));
        if (n < kRecNameLength) lastName_[n++] = static_cast<char>(c);
      }
    }
    inPayload_ = false;
    if (closed && flag == kAbandonedFlag) lastName_[0] = '\0';
    if ((marks || ownName_.size() > kRecNameLength) && closed) {
      // A head that is no text of the format, or a name longer than any
      // record's: the record is damaged.
      ReportCorrupted(pos_);
      lastName_[0] = '\0';
      return;
    }
    Compress(Name());
  }

  void ReportCorrupted(int32_t at) {
    char message[128];
    Assign("", message);
    AppendNumber(message, at);
    Append(message, kCorrupted);
    Append(message, Name());
    Append(message, "\"");
    ReportError(ConstStr(message));
  }

  Str Name() { return Str(lastName_, kRecNameLength); }

  // After an illegal mark or an extra end mark: cut the file here, or skip to
  // the next record head.
  void Dialogue() {
    // Damage between records: the record before it closed whole at lastGood
    // and keeps its entry; only damage inside a record costs that record.
    const bool between = depth_ <= 1 && recStart_ != 0 && lastGood_ > recStart_;
    if (between) {
      keptEnd_ = lastGood_;
    } else {
      keptEnd_ = 0;
    }
    // The message names the record the damage follows: the one it cost, or
    // the whole one it lies behind.
    ReportCorrupted(pos_);
    if (!between) lastName_[0] = '\0';
    inPayload_ = false;

    WriteLn(1, "");
    WriteStr(1, kTruncateQuestion);
    if (TruncateAnswer()) {
      stop_ = true;
      cut_ = true;
      return;
    }
    WriteLn(1, kSkipping);
    for (;;) {
      Echo echo;
      uint8_t c = 0;
      while (!eof_ && c != kMark) {
        c = GetByte();
        echo.Put(c);
      }
      echo.Flush();
      if (eof_) return;
      c = GetByte();
      if (c == 'X') {
        stop_ = true;
        return;
      }
      if (EnterHeadAt(c)) return;
    }
  }

  NdxFile f_;
  NdxDescriptor* d_;
  int32_t pos_ = 0;
  int32_t remaining_ = 0;
  int32_t fileSize_ = 0;
  int32_t fileMark_ = -1;  // the index mark the file's end names, or -1
  int32_t resynced_ = 0;   // the record Resync last went back to
  Address buffer_ = nullptr;
  uint16_t size_ = 0, index_ = 0, valid_ = 0;
  bool eof_ = false;
  int16_t depth_ = 1;
  bool begun_ = false;
  bool stop_ = false;
  int32_t recStart_ = 0;
  int32_t lastGood_ = 0;
  int32_t keptEnd_ = 0;  // the end of a whole record met by damage behind it
  char lastName_[kRecNameBuffer] = {};
  bool inPayload_ = false;  // inside an element that is not a list
  bool headOk_ = true;      // the record just begun is a list
  bool cut_ = false;        // the user chose to cut the file
  std::string ownName_;     // the name the current record holds
  std::vector<Rename> renames_;
};

void ReportDuplicate(ConstStr name) {
  char message[96];
  Assign(name, message);
  Append(message, ": ");
  Append(message, kDuplicate);
  ReportError(ConstStr(message));
}

void ReportNewName(ConstStr name) {
  char message[64];
  Assign(kTrying, message);
  Append(message, name);
  Append(message, kNoteNewName);
  ReportError(ConstStr(message));
}

// The time of day reduced to its digits and a or p: " 2:05:09:37p" gives
// "2050937p".
void ClockText(Str t) {
  uint16_t hour = 0, minute = 0, second = 0, hundredths = 0;
  GetTime(hour, minute, second, hundredths, t);
  RemoveChar(t, ':');
  RemoveChar(t, ' ');
}

// The names one AddEntry has made from the clock.
class TriedNames {
 public:
  // FALSE when name was made before, or too many were to remember another.
  bool Add(ConstStr name) {
    for (uint16_t i = 0; i < count_; ++i) {
      if (EqualStr(names_[i], name)) return false;
    }
    if (count_ == kTried) return false;
    Assign(name, names_[count_++]);
    return true;
  }

 private:
  static constexpr uint16_t kTried = 32;
  char names_[kTried][kRecNameBuffer] = {};
  uint16_t count_ = 0;
};

// The variant-th name made from base: its last characters replaced by
// variant - 1 written in the digits 0..9, A..Z (1: the last character 0, 36:
// Z, 37: the last two 10). Four digits alone give more distinct names than an
// index holds entries, so a free one is always reached.
void VaryName(ConstStr base, uint32_t variant, Str name) {
  constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  char digits[8];
  uint16_t n = 0;
  uint32_t v = variant - 1;
  do {
    digits[n++] = kDigits[v % 36];
    v /= 36;
  } while (v > 0 && n < sizeof digits);
  Assign(base, name);
  const uint16_t length = Length(base);
  const uint16_t keep = length > n ? static_cast<uint16_t>(length - n) : 0;
  SetLength(name, keep);
  for (uint16_t i = 0; i < n && keep + i < name.size(); ++i) name[keep + i] = digits[n - 1 - i];
  if (keep + n < name.size()) name[keep + n] = '\0';
}

}  // namespace

bool (*TruncateAnswer)() = ReadTruncateAnswer;

bool RepairNdx(NdxFile& f) {
  ReportError(ConstStr(kDamagedFile));
  return RebuildNdx(f);
}

bool ReadTruncateAnswer() {
  char answer[16];
  ReadStr(0, answer);
  return Cap(static_cast<uint8_t>(answer[0])) == 'Y';
}

bool RebuildNdx(NdxFile& f) {
  if (!LiveNdx(f)) return false;
  NdxDescriptor* d = NdxAddress(f);
  if (IsList(d->index)) DisposeList(d->index);
  NewList(d->index);
  SeekFile(d->handle, 0, 0);
  return Scan(f).Run();
}

void AddEntry(NdxFile f, IndexEntry& entry, ConstStr name) {
  if (entry.offset == 0 || !LiveNdx(f)) return;
  NdxDescriptor* d = NdxAddress(f);
  Assign(name, EntryName(entry));
  int32_t offset = 0;
  uint16_t length = 0, third = 0;
  char probe[kRecNameBuffer];
  Assign(EntryName(entry), probe);
  if (Length(probe) == 0) {
    InsertBytes(&entry, sizeof entry, kIndexEntryKind, d->index, ListLength(d->index) + 1);
    return;
  }
  TriedNames tried;
  uint32_t variant = 0;  // from 1 on: the names come from VaryName, not the clock
  char base[kRecNameBuffer] = "";
  while (FindRecord(f, probe, offset, length, third)) {
    ReportDuplicate(name);
    if (variant == 0) {
      char t[16];
      ClockText(t);
      if (Length(EntryName(entry)) < 18) {
        const char ends[3] = {t[0], t[Length(t) - 1], '\0'};
        Append(EntryName(entry), ends);
      } else {
        Assign(t, EntryName(entry));
      }
      // A clock that stands still (a pinned time, a fast machine) makes the
      // same names again: from the first that comes round, the names are
      // varied instead, so that the loop always ends.
      if (!tried.Add(EntryName(entry))) {
        Assign(EntryName(entry), base);
        variant = 1;
      }
    }
    if (variant > 0) VaryName(base, variant++, EntryName(entry));
    Assign(EntryName(entry), probe);
    ReportNewName(probe);
  }
  InsertBytes(&entry, sizeof entry, kIndexEntryKind, d->index, third);
}

void StartNdxRepair() {
  if (started) return;
  started = true;
  StartNdxFile();
  StartDates();
  StartCommandLine();
  StartConversions();
  StartTextStreams();
  StartKeys();
  StartReportError();
  NdxDamaged = DamageHandler;
  TruncateAnswer = ReadTruncateAnswer;
}
