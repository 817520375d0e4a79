// The crash mode of FaultFileSystem: what a power cut leaves on the disk.
//
// A process killed at any point leaves every write it made in the files, in
// its order. A power cut leaves less: of everything written since a file's
// last sync, the disk keeps any subset of its sectors, written in any order,
// and a sector may be torn (its first bytes new, the rest old). The size of a file may be the one
// of its last sync or any it had since. A name created, deleted or renamed since its directory was
// last synced may be there or not, each change on its own, whatever became of the file's data.
//
// CrashTrace records, from the moment it is made, every change the files get
// through a FileSystem (writes, cuts, syncs, the name changes and the syncs of
// directories), each one a crash point: a crash after the first n changes
// (0 <= n <= Points()). Write works out one of the states such a crash may
// leave, chosen by a seed, and puts it into the host files, in place of what
// they hold: the files the trace saw take their bytes, names that the
// crash keeps are there, names that it loses are gone. What the files held
// when the trace first met them counts as durable.
//
// It knows nothing of what the files are: any file opened through the file
// system is traced alike.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform {

class CrashTrace {
 public:
  explicit CrashTrace(uint32_t sectorSize = 512) : sector_(sectorSize) {}

  // What the file system saw; each call that changes something is a point.
  // path is the host path as the caller gave it; fd a descriptor of the file
  // open after the call (Opened), and created TRUE when the call made it.
  void Opened(int fd, const std::string& path, bool created, bool truncated);
  void Closed(int fd);
  void Duplicated(int fd, int duplicate);
  void Wrote(int fd, off_t at, const void* bytes, size_t count);
  void Truncated(int fd, off_t length);
  void Synced(int fd);
  // Before a name is deleted or renamed over: the trace learns what the file
  // there holds, in case a crash brings the name back.
  void BeforeNameChange(const std::string& path);
  void Unlinked(const std::string& path);
  void Renamed(const std::string& from, const std::string& to);
  void SyncedDirectory(const std::string& path);

  // The changes recorded so far.
  uint32_t Points() const { return static_cast<uint32_t>(ops_.size()); }

  // How many pieces (sectors of unsynced writes, unsynced sizes beside the
  // durable one, unsynced name changes) the state after point changes may
  // keep or lose: 0 when a crash there has only one outcome.
  uint32_t Choices(uint32_t point) const;

  // Puts into the host files the state a crash after point changes may
  // leave. Seed 0 keeps only what a sync made durable, seed 1 everything
  // written (the state a kill leaves); any other seed a random choice of the
  // unsynced pieces, torn and reordered. FALSE (with errno) when a host file
  // could not be written.
  bool Write(uint32_t point, uint64_t seed);

 private:
  enum class Kind : uint8_t { kWrite, kTruncate, kSync, kCreate, kUnlink, kRename, kSyncDir };
  struct Op {
    Kind kind = Kind::kWrite;
    uint32_t file = 0;                     // kWrite, kTruncate, kSync, kCreate, kRename
    int64_t at = 0;                        // kWrite: the offset; kTruncate: the length
    std::string bytes;                     // kWrite
    std::string dir, name, toDir, toName;  // the name changes, kSyncDir (dir)
  };
  struct File {
    std::string initial;  // its bytes when the trace met it (empty if created)
    dev_t dev = 0;        // the host file that holds it now
    ino_t ino = 0;
    mode_t mode = 0600;
  };
  struct State;

  static Op MakeOp(Kind kind, uint32_t file = 0, int64_t at = 0);
  uint32_t FileOf(int fd) const;
  // The directory and the name of path, made absolute.
  static void Split(const std::string& path, std::string& dir, std::string& name);
  void NoteName(const std::string& dir, const std::string& name, uint32_t file, bool present);
  void Replay(uint32_t point, State& state) const;
  bool Put(const std::string& path, uint32_t file, const std::string& bytes);

  uint32_t sector_;
  std::vector<Op> ops_;
  std::vector<File> files_;
  std::map<int, uint32_t> fds_;
  // Per directory, every name the trace touched, and the file it named when
  // the trace first met it (none: not there then).
  std::map<std::string, std::map<std::string, int64_t>> initialNames_;
};

}  // namespace platform
