#include "indexed_file/ndx_repair.h"

#include <algorithm>
#include <cstring>

#include "calendar/command_line.h"
#include "calendar/dates.h"
#include "dos/file_handles.h"
#include "errors/file_status.h"
#include "errors/keys.h"
#include "errors/message_file.h"
#include "errors/report_error.h"
#include "indexed_file/ndx_open.h"
#include "indexed_file/ndx_pack.h"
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

void DamageHandler(NdxFile& f) {
  ReportError(ConstStr(kDamagedFile));
  RebuildNdx(f);
}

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

  void Run() {
    if (!StartReader()) {
      ReportKey("Mem");
      Abandon();
      return;
    }
    const int32_t fileSize = remaining_;
    const uint16_t structureLength = GetWord();
    if (fileSize < 65535 && structureLength > fileSize) ReportError(ConstStr(kIrreparable));
    for (uint32_t k = 0; k < structureLength && !eof_; ++k) GetByte();
    depth_ = 1;
    begun_ = false;
    recStart_ = 0;
    lastGood_ = 0;

    while (!eof_ && !stop_) {
      uint8_t c = GetByte();
      if (c == kMark) Mark(GetByte());
      if (stop_) break;
      if (begun_) {
        begun_ = false;
        EnterRecord(pos_ - 4);
        ReadHead();
        ReadName(static_cast<char>(GetByte()));
      }
    }

    bool write = true;
    if (stop_) {
      // The last record's slot and length run up to the index mark, or to the
      // cut; a record that closed before damage was found keeps its length.
      Complete(pos_ - 2, keptEnd_ != 0 ? keptEnd_ : pos_ - 2);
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
    if (write) WriteIndex(f_);
  }

 private:
  // The index stays empty and lies at the end of the file.
  void Abandon() {
    d_->indexOffset = std::max<int32_t>(FileSize(d_->handle), 0);
    d_->dirty = false;
  }

  bool StartReader() {
    pos_ = 0;
    remaining_ = std::max<int32_t>(FileSize(d_->handle), 0);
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

  // The letter after a mark byte.
  void Mark(uint8_t letter) {
    switch (letter) {
      case 'B':
        ++depth_;
        GetWord();  // the kind
        if (depth_ == 2) begun_ = true;
        break;
      case 'E':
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
  }

  // Completes the entry of the record before the head at headStart.
  void EnterRecord(int32_t headStart) {
    Complete(headStart, keptEnd_ != 0 ? keptEnd_ : lastGood_);
    recStart_ = headStart;
    keptEnd_ = 0;
  }

  // The opening mark and kind of the record's first element.
  void ReadHead() {
    GetWord();
    GetWord();
  }

  // The name after the flag, up to the first element's end mark.
  void ReadName(char flag) {
    std::memset(lastName_, 0, sizeof lastName_);
    uint16_t n = 0;
    bool closed = false;
    for (;;) {
      uint8_t c = GetByte();
      if (eof_) break;
      if (c == kMark) {
        if (GetByte() == 'E') {
          closed = true;
          break;
        }
      } else if (n < kRecNameLength) {
        lastName_[n++] = static_cast<char>(c);
      }
    }
    if (closed && flag == kAbandonedFlag) lastName_[0] = '\0';
    Compress(Name());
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
    char message[128];
    Assign("", message);
    AppendNumber(message, pos_);
    Append(message, kCorrupted);
    Append(message, Name());
    Append(message, "\"");
    ReportError(ConstStr(message));
    if (!between) lastName_[0] = '\0';

    WriteLn(1, "");
    WriteStr(1, kTruncateQuestion);
    if (TruncateAnswer()) {
      stop_ = true;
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
      char flag = 0;
      if (c == 'B' && GetWord() == 0xFFFF && GetByte() == kMark && GetByte() == 'B' &&
          GetWord() == 0xFFFE) {
        flag = static_cast<char>(GetByte());
        if (flag == kCurrentFlag || flag == kAbandonedFlag) {
          depth_ = 2;
          EnterRecord(pos_ - 9);
          ReadName(flag);
          return;
        }
      }
    }
  }

  NdxFile f_;
  NdxDescriptor* d_;
  int32_t pos_ = 0;
  int32_t remaining_ = 0;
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

bool ReadTruncateAnswer() {
  char answer[16];
  ReadStr(0, answer);
  return Cap(static_cast<uint8_t>(answer[0])) == 'Y';
}

void RebuildNdx(NdxFile& f) {
  if (!LiveNdx(f)) return;
  NdxDescriptor* d = NdxAddress(f);
  if (IsList(d->index)) DisposeList(d->index);
  NewList(d->index);
  SeekFile(d->handle, 0, 0);
  Scan(f).Run();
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
