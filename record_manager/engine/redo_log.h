// The redo log beside a data file: every change the record manager
// acknowledges, in the order it was made.
//
// A change is appended before its status is returned, so it survives a killed
// server (the page cache keeps it) while the data file itself takes changes in
// groups. The record is copied into a shared mapping of the file, which puts
// it in the page cache as a write does but with no system call; the file is
// grown ahead in chunks first, so that a full disk fails the allocation, not
// the copy, and the log file is longer than its records: a zero length where
// the next record would start is the log's end. Where the file cannot be
// mapped or allocated ahead, each record is written with one write. Each record carries its
// sequence number, the record id it concerns and the record's bytes, and a checksum, so that a
// record torn by a crash is recognised and it and everything after it are
// dropped. The log names its data file by device and i-node, and is read only
// when it is a plain file of the data file's owner (side_files.h), so that a
// log planted beside the file or left by another one is never replayed into
// it. The format is in doc/recmgr-files.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "call_path/side_files.h"

namespace platform {
class FileSystem;
class FileMapping;
}  // namespace platform

namespace recmgr {

enum class RedoOp : uint8_t { kInsert = 1, kUpdate = 2, kDelete = 3 };

// One change: Insert and Update carry the whole record, Delete none.
struct RedoRecord {
  uint64_t seq = 0;
  RedoOp op = RedoOp::kDelete;
  int64_t id = 0;
  std::span<const uint8_t> data;
};

// The most a record's payload may hold: its fixed part and a whole record.
inline constexpr size_t kRedoMaxPayload = 17 + 0xFFFF;

// Appends the encoded record r to out.
void EncodeRedoRecord(const RedoRecord& r, std::vector<uint8_t>& out);

// Reads the records of a log's bytes in order and hands each to each (which
// returns FALSE to stop). Stops at the first record that is torn, fails its
// checksum or has no known kind, or whose sequence number does not follow the
// one before. Returns the length of the whole records read, header included:
// 0 when bytes do not begin with a log header (of either version).
size_t ScanRedoLog(std::span<const uint8_t> bytes,
                   const std::function<bool(const RedoRecord&)>& each);

// A log file, opened for appending at a known end. Its reads, writes, cuts
// and syncs go through the platform's file system (platform/file_system.h),
// the one in use when it was opened, so that the faults of a test reach them.
class RedoLog {
 public:
  RedoLog() = default;
  ~RedoLog();
  RedoLog(const RedoLog&) = delete;
  RedoLog& operator=(const RedoLog&) = delete;

  // Opens the log at path of owner's data file, creating it (owner-only,
  // never through a link) when create is TRUE. A file at path that may not be
  // read beside the data file (a link, another user's, the log of another
  // file) is refused with 46 and left as it is; why() says why. Statuses: 0,
  // 12 missing (create FALSE), 18, 46, 2.
  uint16_t Open(const std::string& path, bool create, const DataFileOwner& owner);
  const std::string& why() const { return why_; }
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // TRUE while the path still names the file this log has open (a program
  // that closed the data file last removes its log).
  bool StillThere() const;
  // The file's bytes, for a scan. FALSE when it cannot be read.
  bool ReadAll(std::vector<uint8_t>& bytes) const;
  // Where the log's records end as the file shows it now, or -1: end() while
  // nobody else has changed the file (the zeros this log grew it with are
  // still where its next record goes, its last record is still there),
  // otherwise the file's size (another process appended, or cut the log).
  int64_t Size() const;
  // Where the next record goes: behind the last whole record when the log
  // was opened (not at a zero tail or a torn record), then behind each one
  // appended.
  uint64_t end() const { return end_; }
  // Cuts the file at end (a torn tail, or a change that was not made), and
  // with it any tail grown ahead; a file without a valid header, or cut back
  // to its header, gets a fresh one that names the data file. FALSE when it
  // failed.
  bool CutTo(uint64_t end);
  // Appends r at end(): copied into the mapping, which is grown ahead first
  // when the record does not fit (a chunk, or on a full disk just the
  // record); else with one write, and a write that fails or is short is cut
  // off again. The log never holds part of a record. Statuses: 0, 18 no room
  // (full disk, file size limit), 2.
  uint16_t Append(const RedoRecord& r);
  // Makes what was written durable (fdatasync, which writes back the pages
  // copied into the mapping as well). FALSE when it failed.
  bool Sync();
  // Removes the log's name; the file stays open until the log is closed.
  void Remove();

 private:
  // Grows the file ahead so that a record may be copied into the mapping up
  // to need. Statuses: 0 (also when the log has gone over to writes), 18, 2.
  uint16_t MakeRoom(uint64_t need);
  // TRUE while the file holds, where this log left off, what it left there.
  bool Unchanged() const;
  bool ReadBytes(uint64_t at, uint8_t* out, size_t count) const;

  platform::FileSystem* fs_ = nullptr;  // set while fd_ is open
  int fd_ = -1;
  std::string path_;
  std::string why_;
  DataFileOwner owner_;
  uint64_t end_ = 0;
  // The file's size as this log made it or last saw it (its end and the
  // zeros it grew ahead): no byte of the mapping at or beyond it is touched.
  mutable uint64_t allocated_ = 0;
  // The mapping records are copied into; none where the file cannot be
  // mapped or allocated ahead, and the records are written.
  std::unique_ptr<platform::FileMapping> map_;
  // Where this log's last record starts (0: none since the last cut), and its
  // length and checksum.
  uint64_t last_at_ = 0;
  uint8_t last_frame_[8] = {};
  std::vector<uint8_t> buffer_;
};

}  // namespace recmgr
