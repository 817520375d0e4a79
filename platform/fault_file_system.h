// A file system that fails on purpose, for tests of every failure path.
//
// FaultFileSystem stands in front of another FileSystem (normally the POSIX
// one) and passes every call through, except where one of its controls says
// otherwise: the Nth write is short, the disk fills after N bytes (ENOSPC), a
// file may not grow beyond N bytes (EFBIG), reads of a byte range fail (EIO),
// fsync fails (EIO), the process is killed after its Nth write (a crash at a
// chosen point). A unit test installs one with SetFileSystem; an end-to-end
// test of a real binary sets the environment variable BOXSWEEP_FAULTS, which
// CurrentFileSystem reads at the first file call.
//
// BOXSWEEP_FAULTS holds items separated by commas:
//   short_write=N      the Nth write from the start (1 = the first) writes only
//                      half of its bytes (rounded down)
//   short_write=N:K    ... writes only K bytes (at most one byte fewer than asked)
//   enospc=N           writes succeed for N bytes in all, then fail with ENOSPC
//                      (the write that crosses the limit is short)
//   efbig=N            no file grows beyond N bytes: a write that would is short,
//                      one at or past the limit fails with EFBIG
//   eio_read=A-B       a read of any byte at offsets A..B-1 fails with EIO (a read
//                      that starts before A delivers the bytes up to A first)
//   fsync              every fsync, fdatasync and sync of a directory fails
//                      with EIO
//   kill_after_writes=N
//                      the process is killed with SIGKILL as soon as its Nth
//                      write (1 = the first) has been done, whatever it wrote;
//                      with short_write=N as well, that write is torn (only its
//                      first bytes reach the file)
//   stop_after_unlinks=N
//                      a SIGTERM to the process itself as soon as its Nth
//                      unlink (1 = the first) of a file is done, as a stop of
//                      the service at that moment would send
//   power_cut=N        a power cut after the Nth change (1 = the first) of a
//   power_cut=N:SEED   file or a name (writes, copies into a mapping, cuts,
//                      growths, syncs, creations, deletions, renames, syncs
//                      of directories): the files are left as
//                      such a cut may leave them (the crash mode below; SEED
//                      chooses which unsynced pieces survive, 1 when not given:
//                      all of them) and the process is killed with SIGKILL
//   no_map             no file can be mapped into memory (ENOMEM): a mapped
//                      writer falls back to writes
//   path=TEXT          the faults touch only files opened under a host path
//                      containing TEXT (compared without regard to case); the
//                      standard handles 0..2 then never fail
// Example: BOXSWEEP_FAULTS=path=e-mail.msg,enospc=4096
// Only writes of at least one byte count. A file's growth by Allocate counts
// against enospc and efbig as a write of the new bytes would; a mapping of a
// file is the inner file system's own, and what is copied into it counts as a
// WriteAt does (below).
//
// The crash mode (TraceCrashes, platform/fault_file_system_crash.h) records
// every change from then on, so that a test can put into the files any state
// a power cut after any of them may leave: what a sync made durable, and any
// subset of the rest, torn and reordered. A malformed value ends the program at
// the first file call with a line on standard error and exit code 2, so that a
// mistyped test never runs without its fault.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/fault_file_system_crash.h"
#include "platform/file_system.h"

namespace platform {

class FaultFileSystem final : public FileSystem {
 public:
  explicit FaultFileSystem(FileSystem& inner = PosixFileSystem()) : inner_(inner) {}

  // The controls. Each replaces an earlier setting of the same control.
  void ShortWrite(uint32_t nth, int64_t bytes = -1);  // -1: half of the count
  void FullDiskAfter(uint64_t bytes);
  void FileSizeLimit(uint64_t bytes);
  void FailReads(uint64_t from, uint64_t to);  // offsets from..to-1
  void FailSync(bool fail);
  void KillAfterWrites(uint32_t nth);  // 0: never
  void OnlyPaths(const std::string& text);
  void FailMaps(bool fail);
  // A power cut after the nth change (0: never): the files are then left as
  // trace's Write(n, seed) leaves them and the process is killed. Starts the
  // crash mode when it is not on.
  void PowerCutAfter(uint32_t nth, uint64_t seed = 1);
  // Back to passing everything through; the write count starts again and the
  // crash mode ends.
  void Clear();

  // Starts the crash mode (anew when it was on): from now on every change of
  // a file or a name through this file system is recorded, and what the files
  // hold now counts as durable. sectorSize: the unit a disk keeps or loses.
  // Syncs are then recorded and not passed on: the trace says what is
  // durable, and the host's disk is not waited for.
  void TraceCrashes(uint32_t sectorSize = 512);
  // The record of the crash mode; nullptr when it is off.
  CrashTrace* Trace() { return trace_.get(); }

  // Sets the controls from the BOXSWEEP_FAULTS syntax above. FALSE with a
  // description in error when an item cannot be read (controls then unchanged).
  bool Parse(const std::string& text, std::string& error);

  int Open(const std::string& path, int flags, int mode) override;
  int Close(int fd) override;
  ssize_t Read(int fd, void* buffer, size_t count) override;
  ssize_t Write(int fd, const void* buffer, size_t count) override;
  // Passed through to inner without the read and write faults above; the
  // crash mode records a WriteAt as it does a Write.
  ssize_t ReadAt(int fd, void* buffer, size_t count, off_t offset) override;
  ssize_t WriteAt(int fd, const void* buffer, size_t count, off_t offset) override;
  off_t Seek(int fd, off_t offset, int whence) override;
  int Truncate(int fd, off_t length) override;
  int Sync(int fd) override;
  int SyncData(int fd) override;  // fails as Sync does
  int StartWriteBack(int fd, off_t offset, off_t count) override;
  int Dup(int fd) override;
  int Unlink(const std::string& path) override;
  // Traced and filtered as an Unlink of dirPath/name.
  int UnlinkAt(int dir, const std::string& dirPath, const std::string& name) override;
  int SyncDirectory(const std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  // Fails as a write of the bytes that grow the file would (a full disk, the
  // file size limit), with nothing allocated; the crash mode records the
  // growth as a change of the file's size.
  int Allocate(int fd, off_t offset, off_t count) override;
  // The inner file system's mapping, whose writes the crash mode records as
  // it does a WriteAt's; fails with ENOMEM under no_map.
  std::unique_ptr<FileMapping> Map(int fd, size_t length) override;

 private:
  class Mapping;
  struct Controls {
    uint32_t short_write_nth = 0;  // 0: none
    int64_t short_write_bytes = -1;
    bool full_disk = false;
    uint64_t disk_bytes_left = 0;
    bool size_limit = false;
    uint64_t size_limit_bytes = 0;
    bool fail_reads = false;
    uint64_t read_from = 0, read_to = 0;
    bool fail_sync = false;
    bool fail_maps = false;
    uint32_t kill_after_writes = 0;   // 0: none
    uint32_t stop_after_unlinks = 0;  // 0: none
    std::string only_paths;           // lower case; empty: every file
    uint32_t power_cut_after = 0;     // 0: none
    uint64_t power_cut_seed = 1;
  };

  bool Applies(int fd) const;
  // Kills the process when the write just counted is the one to die after.
  void KillIfDue() const;
  // Counts an unlink done of path; stops the process when it is the one to.
  void StopIfDue(const std::string& path);
  bool PathApplies(const std::string& path) const;
  ssize_t FaultyWrite(int fd, const void* buffer, size_t count);
  // Cuts the power when the change just recorded is the one to cut after.
  void CutIfDue();
  int TracedSync(int fd);
  // Records count bytes copied into fd's mapping at offset at.
  void MappedWrite(int fd, size_t at, const uint8_t* bytes, size_t count);

  FileSystem& inner_;
  Controls controls_;
  uint32_t writes_ = 0;               // writes that the faults apply to, so far
  uint32_t unlinks_ = 0;              // unlinks that the faults apply to, so far
  std::map<int, std::string> paths_;  // lower-case host path of each open fd
  std::unique_ptr<CrashTrace> trace_;
};

// The fault file system described by BOXSWEEP_FAULTS, made at the first call;
// nullptr when the variable is unset or empty.
FileSystem* EnvironmentFaults();

}  // namespace platform
