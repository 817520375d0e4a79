#include "record_manager/engine/redo_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "call_path/bytes.h"
#include "call_path/codes.h"
#include "platform/file_system.h"

namespace recmgr {

namespace {

// A record: its payload's length (4 bytes), the payload's CRC-32 (4), then the
// payload: sequence number (8), kind (1), record id (8), the record's bytes.
constexpr size_t kFrame = 8;
constexpr size_t kFixed = 17;

// A mapped log grows ahead by this much at a time: one allocation for some
// 2,600 Deletes, and a log cut at 4 MiB stays within 64 KiB of that size.
constexpr uint64_t kChunk = 64 * 1024;
// The part of the file mapped at first; a log that grows beyond it is mapped
// again, twice as far.
constexpr uint64_t kWindow = 16u << 20;

uint64_t RoundUp(uint64_t n, uint64_t unit) { return (n + unit - 1) / unit * unit; }

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

uint32_t Crc32(std::span<const uint8_t> bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint16_t StatusOfWriteError(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kStatusDiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
      return kStatusAccessDenied;
    default:
      return kStatusIoError;
  }
}

}  // namespace

void EncodeRedoRecord(const RedoRecord& r, std::vector<uint8_t>& out) {
  const size_t payload = kFixed + r.data.size();
  const size_t at = out.size();
  out.resize(at + kFrame + payload);
  uint8_t* p = out.data() + at;
  PutU32(p, static_cast<uint32_t>(payload));
  PutU64(p + kFrame, r.seq);
  p[kFrame + 8] = static_cast<uint8_t>(r.op);
  PutU64(p + kFrame + 9, static_cast<uint64_t>(r.id));
  if (!r.data.empty()) std::memcpy(p + kFrame + kFixed, r.data.data(), r.data.size());
  PutU32(p + 4, Crc32(std::span<const uint8_t>(p + kFrame, payload)));
}

size_t ScanRedoLog(std::span<const uint8_t> bytes,
                   const std::function<bool(const RedoRecord&)>& each) {
  size_t at = RedoHeaderLength(bytes);
  if (at == 0) return 0;
  uint64_t last = 0;
  while (bytes.size() - at >= kFrame) {
    const uint8_t* p = bytes.data() + at;
    const size_t payload = GetU32(p);
    if (payload < kFixed || payload > kRedoMaxPayload || bytes.size() - at - kFrame < payload)
      break;
    std::span<const uint8_t> body(p + kFrame, payload);
    if (Crc32(body) != GetU32(p + 4)) break;
    RedoRecord r;
    r.seq = GetU64(body.data());
    const uint8_t op = body[8];
    if (op < static_cast<uint8_t>(RedoOp::kInsert) || op > static_cast<uint8_t>(RedoOp::kDelete))
      break;
    r.op = static_cast<RedoOp>(op);
    r.id = static_cast<int64_t>(GetU64(body.data() + 9));
    r.data = body.subspan(kFixed);
    // Sequence numbers rise by one from record to record; anything else is
    // not the continuation of this log.
    if (last != 0 && r.seq != last + 1) break;
    last = r.seq;
    if (!each(r)) break;
    at += kFrame + payload;
  }
  return at;
}

RedoLog::~RedoLog() {
  map_.reset();
  if (fd_ >= 0) fs_->Close(fd_);
}

uint16_t RedoLog::Open(const std::string& path, bool create, const DataFileOwner& owner) {
  map_.reset();
  if (fd_ >= 0) fs_->Close(fd_);
  fd_ = -1;
  last_at_ = 0;
  fs_ = &platform::CurrentFileSystem();
  path_ = path;
  owner_ = owner;
  why_.clear();
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  int fd = fs_->Open(path, flags, 0600);
  if (fd < 0) {
    if (errno == ENOENT) return kStatusFileNotFound;
    // O_NOFOLLOW: a symbolic link at the name is never followed.
    if (errno == ELOOP) {
      why_ = path + " is a symbolic link";
      return kStatusAccessDenied;
    }
    return StatusOfWriteError(errno);
  }
  // Judged on the file now open, so that nothing put at the name after a
  // look is read instead.
  struct stat st;
  std::string reason;
  if (fstat(fd, &st) != 0) {
    fs_->Close(fd);
    return kStatusIoError;
  }
  if (!MayReadBeside(st, owner, reason)) {
    fs_->Close(fd);
    why_ = path + " " + reason;
    return kStatusAccessDenied;
  }
  uint8_t head[kRedoHeader];
  const ssize_t n = fs_->ReadAt(fd, head, sizeof head, 0);
  const std::span<const uint8_t> bytes(head, n > 0 ? static_cast<size_t>(n) : 0);
  if (RedoHeaderLength(bytes) != 0 && !RedoHeaderFits(bytes, owner)) {
    fs_->Close(fd);
    why_ = path + " is the redo log of another file";
    return kStatusAccessDenied;
  }
  // A log that root makes beside another user's file is that user's, as
  // SQLite's own side files are, so that the owner's programs may read it.
  if (st.st_size == 0 && geteuid() == 0 && st.st_uid != owner.uid &&
      fchown(fd, owner.uid, owner.gid) != 0) {
    fs_->Close(fd);
    return kStatusAccessDenied;
  }
  fd_ = fd;
  allocated_ = end_ = static_cast<uint64_t>(st.st_size);
  // Written through a shared mapping where the file system can map it, with
  // writes where it cannot.
  map_ = fs_->Map(fd_, std::max(kWindow, RoundUp(allocated_ + 1, kChunk)));
  // The records end where a scan stops: a log grown ahead holds zeros behind
  // them, and what a crash tore holds no record either.
  if (allocated_ > 0) {
    std::vector<uint8_t> bytes;
    if (ReadAll(bytes)) end_ = ScanRedoLog(bytes, [](const RedoRecord&) { return true; });
  }
  return kStatusOk;
}

bool RedoLog::ReadAll(std::vector<uint8_t>& bytes) const {
  bytes.clear();
  const int64_t size = Size();
  if (size < 0) return false;
  bytes.resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = fs_->ReadAt(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return true;
}

bool RedoLog::StillThere() const {
  struct stat mine, named;
  return fd_ >= 0 && fstat(fd_, &mine) == 0 && lstat(path_.c_str(), &named) == 0 &&
         mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

int64_t RedoLog::Size() const {
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) return -1;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Cut by another program (a catch-up that dropped this log's allocation
  // ahead): what lies beyond the size is no part of the file any more, and
  // the next record grows it again before it is copied in.
  if (size < allocated_) allocated_ = size;
  if (size == allocated_ && size >= end_ && Unchanged()) return static_cast<int64_t>(end_);
  return st.st_size;
}

bool RedoLog::ReadBytes(uint64_t at, uint8_t* out, size_t count) const {
  if (map_ && at + count <= std::min<uint64_t>(allocated_, map_->size())) {
    std::memcpy(out, map_->data() + at, count);
    return true;
  }
  return fs_->ReadAt(fd_, out, count, static_cast<off_t>(at)) == static_cast<ssize_t>(count);
}

bool RedoLog::Unchanged() const {
  // Nobody has appended: the bytes where this log's next record goes are
  // still the zeros it grew the file with.
  const size_t ahead = static_cast<size_t>(std::min<uint64_t>(kFrame, allocated_ - end_));
  uint8_t bytes[kFrame];
  if (ahead > 0) {
    if (!ReadBytes(end_, bytes, ahead)) return false;
    for (size_t i = 0; i < ahead; ++i) {
      if (bytes[i] != 0) return false;
    }
  }
  // Nor written over this log's last record (a program that cut the log
  // behind it and went on there).
  if (last_at_ == 0) return true;
  return ReadBytes(last_at_, bytes, kFrame) && std::memcmp(bytes, last_frame_, kFrame) == 0;
}

bool RedoLog::CutTo(uint64_t end) {
  if (fd_ < 0) return false;
  uint8_t head[kRedoHeader];
  const ssize_t n = fs_->ReadAt(fd_, head, sizeof head, 0);
  const size_t header = RedoHeaderLength(std::span<const uint8_t>(head, n > 0 ? n : 0));
  // No record of either version ends before kRedoHeader: a cut there keeps
  // nothing but the header, also of a log of the first version, whose header
  // is shorter.
  if (header == 0 || end <= std::max(header, kRedoHeader)) {
    // Not a log yet (new, empty, a torn header), or nothing kept behind its
    // header: a fresh header, which names the data file (a log of the first
    // version becomes one of this version here).
    std::string fresh;
    EncodeRedoHeader(owner_, fresh);
    if (fs_->Truncate(fd_, 0) != 0) return false;
    // Nothing of the mapping is the file's now, until the header is.
    allocated_ = 0;
    last_at_ = 0;
    if (fs_->WriteAt(fd_, fresh.data(), fresh.size(), 0) != static_cast<ssize_t>(fresh.size())) {
      if (fs_->Truncate(fd_, 0) != 0) return false;
      end_ = 0;
      return false;
    }
    end = fresh.size();
  }
  if (fs_->Truncate(fd_, static_cast<off_t>(end)) != 0) return false;
  // The cut drops any allocation ahead: everything behind end reads as
  // zeros once the log grows again, so no part of a record cut off here can
  // ever follow a new one.
  allocated_ = end_ = end;
  last_at_ = 0;
  return true;
}

uint16_t RedoLog::MakeRoom(uint64_t need) {
  if (need > map_->size()) {
    std::unique_ptr<platform::FileMapping> wider =
        fs_->Map(fd_, std::max<uint64_t>(2 * map_->size(), RoundUp(need, kChunk)));
    // Without a wider mapping the log goes on with writes.
    map_ = std::move(wider);
    if (!map_) return kStatusOk;
  }
  if (need <= allocated_) return kStatusOk;
  const uint64_t ahead = std::min<uint64_t>(RoundUp(need, kChunk), map_->size());
  auto allocate = [&](uint64_t to) {
    int done;
    do {
      done =
          fs_->Allocate(fd_, static_cast<off_t>(allocated_), static_cast<off_t>(to - allocated_));
    } while (done != 0 && errno == EINTR);
    if (done == 0) allocated_ = to;
    return done == 0;
  };
  if (allocate(ahead)) return kStatusOk;
  int error = errno;
  const bool full = error == ENOSPC || error == EDQUOT || error == EFBIG;
  // No room for a chunk may still leave room for this record: the change
  // that does not fit is the one refused.
  if (full && ahead > need) {
    if (allocate(need)) return kStatusOk;
    error = errno;
  }
  if (error == EOPNOTSUPP || error == ENOSYS) {
    // A file system that cannot allocate ahead: the log is written instead,
    // where a full disk fails the write itself.
    map_.reset();
    return kStatusOk;
  }
  // A failed allocation may have grown the file in part. The zeros there are
  // no record, but the size goes back to what this log knows; a cut needs no
  // room.
  fs_->Truncate(fd_, static_cast<off_t>(allocated_));
  return StatusOfWriteError(error);
}

uint16_t RedoLog::Append(const RedoRecord& r) {
  if (fd_ < 0) return kStatusIoError;
  buffer_.clear();
  EncodeRedoRecord(r, buffer_);
  if (map_) {
    const uint16_t status = MakeRoom(end_ + buffer_.size());
    if (status != kStatusOk) return status;
  }
  if (map_) {
    // A copy into the page cache, as a write would put it there, without a
    // system call. A kill in the middle of it leaves a torn record that was
    // never acknowledged.
    std::memcpy(map_->data() + end_, buffer_.data(), buffer_.size());
    map_->Wrote(end_, buffer_.size());
    last_at_ = end_;
    std::memcpy(last_frame_, buffer_.data(), kFrame);
    end_ += buffer_.size();
    return kStatusOk;
  }
  ssize_t n;
  do {
    n = fs_->WriteAt(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(end_));
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(buffer_.size())) {
    last_at_ = end_;
    std::memcpy(last_frame_, buffer_.data(), kFrame);
    end_ += buffer_.size();
    allocated_ = std::max(allocated_, end_);
    return kStatusOk;
  }
  const int error = n < 0 ? errno : ENOSPC;  // a short write: the disk is full
  // Cutting back needs no room; a part of a record would be a torn tail
  // that hides every record after it.
  if (fs_->Truncate(fd_, static_cast<off_t>(end_)) != 0) return kStatusIoError;
  allocated_ = end_;
  return StatusOfWriteError(error);
}

bool RedoLog::Sync() { return fd_ >= 0 && fs_->SyncData(fd_) == 0; }

void RedoLog::Remove() {
  if (fd_ >= 0) fs_->Unlink(path_);
}

}  // namespace recmgr
