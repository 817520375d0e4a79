/*
 * Passes file calls on to an inner file system and makes chosen ones fail, come up short or end
 * the process. The switches sit in one struct, filled by the setters or by Parse from a line of
 * text, and a table from descriptor to lower-case path lets faults be limited to matching files. A
 * written block goes from Write through FaultyWrite, which counts it, may shorten or refuse it and
 * may kill, and then to the crash trace if one is on. Changes to bytes, sizes and names are
 * recorded only after the inner call, and a check for the power cut follows.
 */
#include "platform/fault_file_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/settings.h"

namespace platform {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A whole decimal number, nothing after it.
bool Number(std::string_view text, uint64_t& value) {
  // Nineteen digits reach at most 9999999999999999999, below 2^64 (about 1.8e19), so the sum below
  // cannot wrap.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

void FaultFileSystem::ShortWrite(uint32_t nth, int64_t bytes) {
  controls_.short_write_nth = nth;
  controls_.short_write_bytes = bytes;
}

void FaultFileSystem::FullDiskAfter(uint64_t bytes) {
  controls_.full_disk = true;
  controls_.disk_bytes_left = bytes;
}

void FaultFileSystem::FileSizeLimit(uint64_t bytes) {
  controls_.size_limit = true;
  controls_.size_limit_bytes = bytes;
}

void FaultFileSystem::FailReads(uint64_t from, uint64_t to) {
  // An empty or reversed range, such as 5 to 5, turns the fault off.
  controls_.fail_reads = from < to;
  controls_.read_from = from;
  controls_.read_to = to;
}

void FaultFileSystem::FailSync(bool fail) { controls_.fail_sync = fail; }

void FaultFileSystem::KillAfterWrites(uint32_t nth) { controls_.kill_after_writes = nth; }

void FaultFileSystem::FailMaps(bool fail) { controls_.fail_maps = fail; }

void FaultFileSystem::OnlyPaths(const std::string& text) { controls_.only_paths = Lower(text); }

void FaultFileSystem::PowerCutAfter(uint32_t nth, uint64_t seed) {
  controls_.power_cut_after = nth;
  controls_.power_cut_seed = seed;
  if (nth > 0 && !trace_) TraceCrashes();
}

// The descriptor paths stay: the files are still open, and a filter set later must still recognise
// them.
void FaultFileSystem::Clear() {
  controls_ = Controls();
  writes_ = 0;
  trace_.reset();
}

void FaultFileSystem::TraceCrashes(uint32_t sectorSize) {
  trace_ = std::make_unique<CrashTrace>(sectorSize == 0 ? 512 : sectorSize);
}

// Reads the items into a scratch object over the same inner file system and copies its controls
// only once the whole text was understood, so an error halfway changes nothing here. A control
// named twice keeps its last value.
bool FaultFileSystem::Parse(const std::string& text, std::string& error) {
  FaultFileSystem parsed(inner_);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // The last item has no comma, and rest must then be emptied by hand: npos + 1 wraps to 0 and
    // would yield the same text for ever.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    uint64_t a = 0, b = 0;
    bool ok = false;
    if (key == "short_write") {
      size_t colon = value.find(':');
      if (colon == std::string_view::npos) {
        ok = Number(value, a) && a > 0 && a <= UINT32_MAX;
        if (ok) parsed.ShortWrite(static_cast<uint32_t>(a));
      } else {
        ok = Number(value.substr(0, colon), a) && a > 0 && a <= UINT32_MAX &&
             Number(value.substr(colon + 1), b);
        if (ok) parsed.ShortWrite(static_cast<uint32_t>(a), static_cast<int64_t>(b));
      }
    } else if (key == "enospc") {
      ok = Number(value, a);
      if (ok) parsed.FullDiskAfter(a);
    } else if (key == "efbig") {
      ok = Number(value, a);
      if (ok) parsed.FileSizeLimit(a);
    } else if (key == "eio_read") {
      size_t dash = value.find('-');
      // The end is exclusive: 100-200 covers bytes 100 to 199, and 100-100 is refused instead of
      // quietly switching the fault off.
      ok = dash != std::string_view::npos && Number(value.substr(0, dash), a) &&
           Number(value.substr(dash + 1), b) && a < b;
      if (ok) parsed.FailReads(a, b);
    } else if (key == "kill_after_writes") {
      ok = Number(value, a) && a > 0 && a <= UINT32_MAX;
      if (ok) parsed.KillAfterWrites(static_cast<uint32_t>(a));
    } else if (key == "stop_after_unlinks") {
      ok = Number(value, a) && a > 0 && a <= UINT32_MAX;
      if (ok) parsed.controls_.stop_after_unlinks = static_cast<uint32_t>(a);
    } else if (key == "fsync" && eq == std::string_view::npos) {
      ok = true;
      parsed.FailSync(true);
    } else if (key == "power_cut") {
      size_t colon = value.find(':');
      b = 1;
      ok = Number(value.substr(0, colon), a) && a > 0 && a <= UINT32_MAX &&
           (colon == std::string_view::npos || Number(value.substr(colon + 1), b));
      // Set directly, since PowerCutAfter would start a trace in the scratch object; the one that
      // counts is started at the end.
      if (ok) parsed.controls_.power_cut_after = static_cast<uint32_t>(a);
      if (ok) parsed.controls_.power_cut_seed = b;
    } else if (key == "no_map" && eq == std::string_view::npos) {
      ok = true;
      parsed.FailMaps(true);
    } else if (key == "path") {
      ok = !value.empty();
      if (ok) parsed.OnlyPaths(std::string(value));
    }
    if (!ok) {
      error = "cannot read \"" + std::string(item) + "\"";
      return false;
    }
  }
  controls_ = parsed.controls_;
  writes_ = 0;
  unlinks_ = 0;
  trace_.reset();
  if (controls_.power_cut_after > 0) TraceCrashes();
  return true;
}

// A descriptor with no known path, such as standard output, matches no filter.
bool FaultFileSystem::Applies(int fd) const {
  if (controls_.only_paths.empty()) return true;
  auto it = paths_.find(fd);
  return it != paths_.end() && it->second.find(controls_.only_paths) != std::string::npos;
}

void FaultFileSystem::StopIfDue(const std::string& path) {
  if (controls_.stop_after_unlinks == 0 || !PathApplies(path)) return;
  // Equality sends the signal once: a program that handles SIGTERM goes on and may unlink more
  // files while it shuts down.
  if (++unlinks_ == controls_.stop_after_unlinks) kill(getpid(), SIGTERM);
}

void FaultFileSystem::KillIfDue() const {
  // Compares with the write already counted, so each way out of FaultyWrite after the count has to
  // pass through here.
  if (controls_.kill_after_writes == 0 || controls_.kill_after_writes != writes_) return;
  // As a power cut or kill -9 would: no exit procedure, no buffer flushed.
  kill(getpid(), SIGKILL);
  _exit(137);
}

bool FaultFileSystem::PathApplies(const std::string& path) const {
  return controls_.only_paths.empty() ||
         Lower(path).find(controls_.only_paths) != std::string::npos;
}

void FaultFileSystem::CutIfDue() {
  // At least, not equal: the control may be set when the trace has already gone past it. Write
  // then replays only the first power_cut_after changes.
  if (!trace_ || controls_.power_cut_after == 0 || trace_->Points() < controls_.power_cut_after) {
    return;
  }
  // The files as the disk holds them after the cut, then the end of the
  // program as a power cut ends it: no exit procedure, no buffer flushed.
  trace_->Write(controls_.power_cut_after, controls_.power_cut_seed);
  kill(getpid(), SIGKILL);
  _exit(137);
}

int FaultFileSystem::Open(const std::string& path, int flags, int mode) {
  const bool traced = trace_ && PathApplies(path);
  struct stat st;
  // Asked before the open, which may itself create the file; afterwards a new file and an old one
  // look alike.
  const bool existed = traced && ::lstat(path.c_str(), &st) == 0;
  int fd = inner_.Open(path, flags, mode);
  if (fd >= 0) paths_[fd] = Lower(path);
  if (fd >= 0 && traced) {
    trace_->Opened(fd, path, !existed && (flags & O_CREAT) != 0,
                   existed && (flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY);
    CutIfDue();
  }
  return fd;
}

int FaultFileSystem::Close(int fd) {
  // A closed number can be handed out again for another file, so its path must not linger.
  paths_.erase(fd);
  if (trace_) trace_->Closed(fd);
  return inner_.Close(fd);
}

ssize_t FaultFileSystem::Read(int fd, void* buffer, size_t count) {
  if (controls_.fail_reads && count > 0 && Applies(fd)) {
    // The file position decides which bytes the read would touch. A descriptor that cannot seek,
    // such as a pipe, gives a negative one and is read without a fault.
    off_t pos = inner_.Seek(fd, 0, SEEK_CUR);
    if (pos >= 0) {
      uint64_t from = static_cast<uint64_t>(pos);
      uint64_t to = from + count;
      if (from < controls_.read_to && to > controls_.read_from) {
        if (from >= controls_.read_from) {
          errno = EIO;
          return -1;
        }
        // Stops the read at the bad range. With 100-200, a read of 50 bytes at offset 80 is cut to
        // 20, and the next one, at 100, fails.
        count = static_cast<size_t>(controls_.read_from - from);
      }
    }
  }
  return inner_.Read(fd, buffer, count);
}

ssize_t FaultFileSystem::Write(int fd, const void* buffer, size_t count) {
  if (!trace_ || count == 0) return FaultyWrite(fd, buffer, count);
  // The write moves the position, so the offset for the trace is taken first. Only the bytes that
  // went out are recorded, which keeps a shortened write short in the trace too.
  const off_t at = inner_.Seek(fd, 0, SEEK_CUR);
  const ssize_t done = FaultyWrite(fd, buffer, count);
  if (done > 0 && at >= 0) {
    trace_->Wrote(fd, at, buffer, static_cast<size_t>(done));
    CutIfDue();
  }
  return done;
}

// Applies the limits in turn, each able only to lower allowed: the short write, the file size, the
// disk. When the size limit leaves 0, the disk check can no longer fire, so the error is EFBIG
// even on a full disk.
ssize_t FaultFileSystem::FaultyWrite(int fd, const void* buffer, size_t count) {
  if (count == 0 || !Applies(fd)) return inner_.Write(fd, buffer, count);
  ++writes_;
  size_t allowed = count;
  int fault = 0;  // the errno for a write that may write nothing
  if (controls_.short_write_nth == writes_) {
    int64_t k = controls_.short_write_bytes;
    size_t shortened = k < 0 ? count / 2 : static_cast<size_t>(k);
    // Holds back at least one byte, so the write is truly short: of 10 bytes, half is 5, and a K
    // of 20 becomes 9. A one-byte write comes down to 0 and returns 0, not an error.
    allowed = std::min(shortened, count - 1);
    if (allowed == 0) {
      KillIfDue();
      return 0;
    }
  }
  if (controls_.size_limit) {
    off_t pos = inner_.Seek(fd, 0, SEEK_CUR);
    if (pos >= 0) {
      uint64_t p = static_cast<uint64_t>(pos);
      // With a limit of 4096, a write of 200 at 4000 has room for 96 and returns 96; the next, at
      // 4096, has none and fails. The comparison keeps the unsigned subtraction from wrapping.
      uint64_t room = p >= controls_.size_limit_bytes ? 0 : controls_.size_limit_bytes - p;
      if (room < allowed) {
        allowed = static_cast<size_t>(room);
        fault = EFBIG;
      }
    }
  }
  if (controls_.full_disk && controls_.disk_bytes_left < allowed) {
    allowed = static_cast<size_t>(controls_.disk_bytes_left);
    fault = ENOSPC;
  }
  if (allowed == 0) {
    KillIfDue();
    errno = fault;
    return -1;
  }
  ssize_t done = inner_.Write(fd, buffer, allowed);
  // Charges what was written, not what was asked. Overwritten bytes count too, as the file's size
  // is not looked at.
  if (done > 0 && controls_.full_disk) controls_.disk_bytes_left -= static_cast<uint64_t>(done);
  KillIfDue();
  return done;
}

ssize_t FaultFileSystem::ReadAt(int fd, void* buffer, size_t count, off_t offset) {
  return inner_.ReadAt(fd, buffer, count, offset);
}

ssize_t FaultFileSystem::WriteAt(int fd, const void* buffer, size_t count, off_t offset) {
  const ssize_t done = inner_.WriteAt(fd, buffer, count, offset);
  if (done > 0 && trace_) {
    trace_->Wrote(fd, offset, buffer, static_cast<size_t>(done));
    CutIfDue();
  }
  return done;
}

off_t FaultFileSystem::Seek(int fd, off_t offset, int whence) {
  return inner_.Seek(fd, offset, whence);
}

int FaultFileSystem::Truncate(int fd, off_t length) {
  if (controls_.size_limit && Applies(fd) && length >= 0 &&
      static_cast<uint64_t>(length) > controls_.size_limit_bytes) {
    errno = EFBIG;
    return -1;
  }
  const int done = inner_.Truncate(fd, length);
  if (done == 0 && trace_) {
    trace_->Truncated(fd, length);
    CutIfDue();
  }
  return done;
}

// In the crash mode a sync is recorded, not done: what is durable is the
// trace's to say, and the host's disk is not waited for.
int FaultFileSystem::TracedSync(int fd) {
  trace_->Synced(fd);
  CutIfDue();
  return 0;
}

int FaultFileSystem::Sync(int fd) {
  // A failing sync adds nothing to the trace, so the changes before it stay unsynced and can still
  // be lost in a later cut.
  if (controls_.fail_sync && Applies(fd)) {
    errno = EIO;
    return -1;
  }
  if (trace_) return TracedSync(fd);
  return inner_.Sync(fd);
}

int FaultFileSystem::SyncData(int fd) {
  if (controls_.fail_sync && Applies(fd)) {
    errno = EIO;
    return -1;
  }
  // The data and the size that reading it back needs: to the crash mode, a sync.
  if (trace_) return TracedSync(fd);
  return inner_.SyncData(fd);
}

// A hint changes no byte and promises nothing, so no fault stands in its way:
// what a failing disk does to the data is told by the commit.
int FaultFileSystem::StartWriteBack(int fd, off_t offset, off_t count) {
  return inner_.StartWriteBack(fd, offset, count);
}

int FaultFileSystem::Dup(int fd) {
  int d = inner_.Dup(fd);
  if (d >= 0) {
    auto it = paths_.find(fd);
    if (it != paths_.end()) {
      paths_[d] = it->second;
    } else {
      paths_.erase(d);
    }
    if (trace_) trace_->Duplicated(fd, d);
  }
  return d;
}

int FaultFileSystem::Unlink(const std::string& path) {
  const bool traced = trace_ && PathApplies(path);
  // Has to run before the unlink, while the name still leads to the file whose bytes the trace may
  // need to give back.
  if (traced) trace_->BeforeNameChange(path);
  const int done = inner_.Unlink(path);
  if (done == 0 && traced) {
    trace_->Unlinked(path);
    CutIfDue();
  }
  if (done == 0) StopIfDue(path);
  return done;
}

int FaultFileSystem::UnlinkAt(int dir, const std::string& dirPath, const std::string& name) {
  // The filter and the trace work on whole paths, while the inner call gets directory and name
  // apart. The root is a case of its own so that "/" and "a" give "/a", not "//a".
  const std::string path = (dirPath == "/" ? "/" : dirPath + "/") + name;
  const bool traced = trace_ && PathApplies(path);
  if (traced) trace_->BeforeNameChange(path);
  const int done = inner_.UnlinkAt(dir, dirPath, name);
  if (done == 0 && traced) {
    trace_->Unlinked(path);
    CutIfDue();
  }
  if (done == 0) StopIfDue(path);
  return done;
}

int FaultFileSystem::SyncDirectory(const std::string& path) {
  if (controls_.fail_sync && PathApplies(path)) {
    errno = EIO;
    return -1;
  }
  if (!trace_) return inner_.SyncDirectory(path);
  trace_->SyncedDirectory(path);
  CutIfDue();
  return 0;
}

int FaultFileSystem::Rename(const std::string& from, const std::string& to) {
  const bool traced = trace_ && (PathApplies(from) || PathApplies(to));
  if (traced) {
    // The target is noted as well, since it may be an existing file that the rename replaces.
    trace_->BeforeNameChange(from);
    trace_->BeforeNameChange(to);
  }
  const int done = inner_.Rename(from, to);
  if (done == 0 && traced) {
    trace_->Renamed(from, to);
    CutIfDue();
  }
  return done;
}

int FaultFileSystem::Allocate(int fd, off_t offset, off_t count) {
  struct stat st;
  if (offset < 0 || count <= 0 || ::fstat(fd, &st) != 0) return inner_.Allocate(fd, offset, count);
  const uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(count);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Only bytes past the present end count. In a file of 6000 bytes, offset 4096 and count 8192 end
  // at 12288, so the growth is 6288; a range inside the file costs nothing.
  const uint64_t growth = end > size ? end - size : 0;
  if (growth > 0 && Applies(fd)) {
    if (controls_.size_limit && end > controls_.size_limit_bytes) {
      errno = EFBIG;
      return -1;
    }
    if (controls_.full_disk && controls_.disk_bytes_left < growth) {
      errno = ENOSPC;
      return -1;
    }
  }
  const int done = inner_.Allocate(fd, offset, count);
  if (done != 0 || growth == 0) return done;
  if (controls_.full_disk && Applies(fd)) controls_.disk_bytes_left -= growth;
  if (trace_) {
    // To a power cut the file's new size is what a cut to a greater length
    // is: the old size or the new, the new bytes zeros.
    trace_->Truncated(fd, static_cast<off_t>(end));
    CutIfDue();
  }
  return 0;
}

// Exposes the inner mapping's own memory, so callers copy straight into it and then report the
// range through Wrote, which reads the bytes back from there; the copy must be complete by then.
// The fault file system must outlive this object, and the trace can tie fd to a file only until fd
// is closed.
class FaultFileSystem::Mapping final : public FileMapping {
 public:
  Mapping(std::unique_ptr<FileMapping> inner, FaultFileSystem& faults, int fd)
      : FileMapping(inner->data(), inner->size()),
        inner_(std::move(inner)),
        faults_(faults),
        fd_(fd) {}
  void Wrote(size_t at, size_t count) override {
    inner_->Wrote(at, count);
    faults_.MappedWrite(fd_, at, data() + at, count);
  }

 private:
  std::unique_ptr<FileMapping> inner_;
  FaultFileSystem& faults_;
  int fd_;
};

std::unique_ptr<FileMapping> FaultFileSystem::Map(int fd, size_t length) {
  if (controls_.fail_maps && Applies(fd)) {
    errno = ENOMEM;
    return nullptr;
  }
  std::unique_ptr<FileMapping> inner = inner_.Map(fd, length);
  if (!inner) return nullptr;
  return std::make_unique<Mapping>(std::move(inner), *this, fd);
}

// Map takes no starting offset, so a position in the mapping serves as the position in the file.
// Each reported range is one change towards the power cut.
void FaultFileSystem::MappedWrite(int fd, size_t at, const uint8_t* bytes, size_t count) {
  if (!trace_ || count == 0) return;
  trace_->Wrote(fd, static_cast<off_t>(at), bytes, count);
  CutIfDue();
}

FileSystem* EnvironmentFaults() {
  const char* text = Setting("BOXSWEEP_FAULTS");
  if (text == nullptr) return nullptr;
  // One object serves all calls, but each call parses the text again, which resets the counters
  // and the trace.
  static FaultFileSystem faults;
  std::string error;
  if (!faults.Parse(text, error)) BadSetting("BOXSWEEP_FAULTS", text);
  return &faults;
}

}  // namespace platform
