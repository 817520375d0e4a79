/*
 * Keeps a log of changes to files and names, with what each was when first met, and can put the
 * host's files into a state that a power cut after a given change could leave. Files are known by
 * an index into one table, found through the descriptor or through device and i-node. Recording
 * calls append in the order of the changes; a name to be removed or renamed goes through
 * BeforeNameChange first. Replay turns the start of the log into durable and current states, from
 * which Choices counts the open outcomes and Write draws one by seed and stores it through Put.
 */
#include "platform/fault_file_system_crash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

namespace platform {
namespace {

// The bytes of the host file open as fd (or at path when fd cannot be read).
std::string HostBytes(int fd, const std::string& path) {
  // The path comes first, as fd may be open for writing only; a duplicate of fd is the fallback.
  // pread names its own offset, so the position shared with the caller's fd does not move.
  std::string bytes;
  char buffer[65536];
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) in = ::dup(fd);
  if (in < 0) return bytes;
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(in, buffer, sizeof buffer, at);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  ::close(in);
  return bytes;
}

bool WriteAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A piece of an unsynced write that lies inside one sector.
struct Piece {
  int64_t at;
  std::string bytes;
};

}  // namespace

CrashTrace::Op CrashTrace::MakeOp(Kind kind, uint32_t file, int64_t at) {
  Op op;
  op.kind = kind;
  op.file = file;
  op.at = at;
  return op;
}

// What Replay builds: for files and directories, what is surely on the disk (durable), what the
// program sees (current) and the changes between the two. The pending lists point into ops_, so a
// State must not be used after the log has grown.
struct CrashTrace::State {
  struct FileState {
    std::string durable, current;
    std::vector<const Op*> pending;    // writes and cuts since the last sync
    std::vector<size_t> pendingSizes;  // the size after each of them
  };
  struct DirState {
    std::map<std::string, uint32_t> durable, current;
    // The name changes since the last sync of the directory, each with the
    // file it names (a rename: the file it moves).
    std::vector<std::pair<const Op*, uint32_t>> pending;
  };
  std::vector<FileState> files;
  std::map<std::string, DirState> dirs;
};

void CrashTrace::Split(const std::string& path, std::string& dir, std::string& name) {
  // Works on the text without following links: /tmp/a/../b.txt gives /tmp and b.txt. A relative
  // path is resolved against the working directory of the moment.
  const std::filesystem::path p = std::filesystem::absolute(path).lexically_normal();
  dir = p.parent_path().string();
  name = p.filename().string();
}

void CrashTrace::NoteName(const std::string& dir, const std::string& name, uint32_t file,
                          bool present) {
  auto& names = initialNames_[dir];
  // The first note wins, so the map keeps the name as it was before its first recorded change; -1
  // stands for a name that did not exist.
  if (names.count(name) == 0) names[name] = present ? int64_t{file} : -1;
}

uint32_t CrashTrace::FileOf(int fd) const {
  auto it = fds_.find(fd);
  return it == fds_.end() ? UINT32_MAX : it->second;
}

void CrashTrace::Opened(int fd, const std::string& path, bool created, bool truncated) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::string dir, name;
  Split(path, dir, name);
  uint32_t file = UINT32_MAX;
  // A created file skips the search, since the host may give it the i-node number of a deleted
  // file that is still in the table. The search runs to the end, so among equal numbers the newest
  // entry is chosen.
  if (!created) {
    for (uint32_t i = 0; i < files_.size(); ++i) {
      if (files_[i].dev == st.st_dev && files_[i].ino == st.st_ino) file = i;
    }
  }
  if (file == UINT32_MAX) {
    file = static_cast<uint32_t>(files_.size());
    files_.push_back(File{created ? std::string() : HostBytes(fd, path), st.st_dev, st.st_ino,
                          static_cast<mode_t>(st.st_mode & 07777)});
  }
  fds_[fd] = file;
  if (created) {
    NoteName(dir, name, file, false);
    Op op = MakeOp(Kind::kCreate, file);
    op.dir = dir;
    op.name = name;
    ops_.push_back(std::move(op));
  } else {
    NoteName(dir, name, file, true);
    if (truncated) ops_.push_back(MakeOp(Kind::kTruncate, file, 0));
  }
}

// Drops the descriptor only: the file's table entry stays, because the log refers to it by index.
void CrashTrace::Closed(int fd) { fds_.erase(fd); }

void CrashTrace::Duplicated(int fd, int duplicate) {
  const uint32_t file = FileOf(fd);
  if (file == UINT32_MAX) {
    fds_.erase(duplicate);
  } else {
    fds_[duplicate] = file;
  }
}

void CrashTrace::Wrote(int fd, off_t at, const void* bytes, size_t count) {
  const uint32_t file = FileOf(fd);
  if (file == UINT32_MAX || count == 0 || at < 0) return;
  Op op = MakeOp(Kind::kWrite, file, at);
  op.bytes.assign(static_cast<const char*>(bytes), count);
  ops_.push_back(std::move(op));
}

void CrashTrace::Truncated(int fd, off_t length) {
  const uint32_t file = FileOf(fd);
  if (file != UINT32_MAX) ops_.push_back(MakeOp(Kind::kTruncate, file, length));
}

void CrashTrace::Synced(int fd) {
  const uint32_t file = FileOf(fd);
  if (file != UINT32_MAX) ops_.push_back(MakeOp(Kind::kSync, file));
}

void CrashTrace::BeforeNameChange(const std::string& path) {
  std::string dir, name;
  Split(path, dir, name);
  // A name already noted needs nothing more, as its later states follow from the log.
  if (initialNames_[dir].count(name) != 0) return;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Nothing the trace could give back: a name it never saw as a file.
    NoteName(dir, name, 0, false);
    return;
  }
  uint32_t file = UINT32_MAX;
  for (uint32_t i = 0; i < files_.size(); ++i) {
    if (files_[i].dev == st.st_dev && files_[i].ino == st.st_ino) file = i;
  }
  if (file == UINT32_MAX) {
    file = static_cast<uint32_t>(files_.size());
    files_.push_back(
        File{HostBytes(-1, path), st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & 07777)});
  }
  NoteName(dir, name, file, true);
}

void CrashTrace::Unlinked(const std::string& path) {
  Op op = MakeOp(Kind::kUnlink);
  Split(path, op.dir, op.name);
  ops_.push_back(std::move(op));
}

void CrashTrace::Renamed(const std::string& from, const std::string& to) {
  Op op = MakeOp(Kind::kRename);
  Split(from, op.dir, op.name);
  Split(to, op.toDir, op.toName);
  ops_.push_back(std::move(op));
}

void CrashTrace::SyncedDirectory(const std::string& path) {
  Op op = MakeOp(Kind::kSyncDir);
  // Must come out exactly as Split writes a directory, since Replay finds the directory's state by
  // this text.
  op.dir = std::filesystem::absolute(path).lexically_normal().string();
  // "dir/." comes out as "dir/": the same directory as "dir".
  while (op.dir.size() > 1 && op.dir.back() == '/') op.dir.pop_back();
  ops_.push_back(std::move(op));
}

// Applies the first point changes to the state the trace began with; a point past the end applies
// them all. Only a sync moves current into durable, and a file's sync does nothing for its name,
// which waits for a sync of its directory.
void CrashTrace::Replay(uint32_t point, State& state) const {
  state.files.resize(files_.size());
  for (size_t i = 0; i < files_.size(); ++i) {
    state.files[i].durable = state.files[i].current = files_[i].initial;
  }
  for (const auto& [dir, names] : initialNames_) {
    auto& d = state.dirs[dir];
    for (const auto& [name, file] : names) {
      if (file >= 0) d.durable[name] = d.current[name] = static_cast<uint32_t>(file);
    }
  }
  for (uint32_t i = 0; i < point && i < ops_.size(); ++i) {
    const Op& op = ops_[i];
    switch (op.kind) {
      case Kind::kWrite: {
        auto& f = state.files[op.file];
        const size_t end = static_cast<size_t>(op.at) + op.bytes.size();
        // A write past the end leaves zeros in between: 10 bytes at 100 in a 50-byte file make it
        // 110 long, with 50 to 99 zero.
        if (f.current.size() < end) f.current.resize(end, '\0');
        f.current.replace(static_cast<size_t>(op.at), op.bytes.size(), op.bytes);
        f.pending.push_back(&op);
        f.pendingSizes.push_back(f.current.size());
        break;
      }
      case Kind::kTruncate: {
        auto& f = state.files[op.file];
        f.current.resize(static_cast<size_t>(op.at), '\0');
        f.pending.push_back(&op);
        f.pendingSizes.push_back(f.current.size());
        break;
      }
      case Kind::kSync: {
        auto& f = state.files[op.file];
        f.durable = f.current;
        f.pending.clear();
        f.pendingSizes.clear();
        break;
      }
      case Kind::kCreate:
        state.dirs[op.dir].current[op.name] = op.file;
        state.dirs[op.dir].pending.emplace_back(&op, op.file);
        break;
      case Kind::kUnlink:
        state.dirs[op.dir].current.erase(op.name);
        state.dirs[op.dir].pending.emplace_back(&op, UINT32_MAX);
        break;
      case Kind::kRename: {
        // Leaving the source before entering the target keeps the file when both are the same
        // name. A rename between directories is pending in both, so a cut can keep one half and
        // lose the other.
        auto& from = state.dirs[op.dir];
        auto it = from.current.find(op.name);
        uint32_t file = UINT32_MAX;
        if (it != from.current.end()) {
          file = it->second;
          from.current.erase(it);
          state.dirs[op.toDir].current[op.toName] = file;
        }
        from.pending.emplace_back(&op, file);
        if (op.toDir != op.dir) state.dirs[op.toDir].pending.emplace_back(&op, file);
        break;
      }
      case Kind::kSyncDir: {
        auto& d = state.dirs[op.dir];
        d.durable = d.current;
        d.pending.clear();
        break;
      }
    }
  }
}

uint32_t CrashTrace::Choices(uint32_t point) const {
  State state;
  Replay(point, state);
  uint64_t n = 0;
  for (const auto& f : state.files) {
    for (const Op* op : f.pending) {
      if (op->kind != Kind::kWrite) continue;
      // Counts the sectors the write touches, as each may survive or not. With 512-byte sectors,
      // 600 bytes at 500 reach byte 1099 and touch sectors 0 to 2, so they add 3.
      const int64_t first = op->at / sector_;
      const int64_t last = (op->at + static_cast<int64_t>(op->bytes.size()) - 1) / sector_;
      n += static_cast<uint64_t>(last - first + 1);
    }
    for (size_t size : f.pendingSizes) n += size != f.durable.size();
  }
  for (const auto& [dir, d] : state.dirs) n += d.pending.size();
  return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
}

// Seed 0 keeps only what was synced, seed 1 everything up to the point, and a higher seed draws at
// random. The generator starts from seed and point alone, so the same pair gives the same state;
// an added or moved draw changes what the seeds from 2 up yield.
bool CrashTrace::Write(uint32_t point, uint64_t seed) {
  State state;
  Replay(point, state);
  std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ull + point);
  // How likely an unsynced piece is lost: from nearly none to nearly all.
  static constexpr uint32_t kLossOf16[] = {1, 4, 8, 12, 15};
  // Seed 2 loses a piece with a chance of 8 in 16, seed 4 with 15 in 16 and seed 5 with 1 in 16.
  const uint32_t loss = kLossOf16[seed % 5];
  auto lost = [&] { return random() % 16 < loss; };
  std::vector<std::string> bytes(state.files.size());
  for (size_t i = 0; i < state.files.size(); ++i) {
    auto& f = state.files[i];
    if (seed <= 1 || f.pending.empty()) {
      bytes[i] = seed == 1 ? f.current : f.durable;
      continue;
    }
    // The size the host kept: the durable one, or one the file had since.
    const size_t pick = random() % (f.pendingSizes.size() + 1);
    const size_t size = pick == 0 ? f.durable.size() : f.pendingSizes[pick - 1];
    std::vector<Piece> kept;
    for (const Op* op : f.pending) {
      if (op->kind != Kind::kWrite) continue;
      for (int64_t at = op->at; at < op->at + static_cast<int64_t>(op->bytes.size());) {
        const int64_t end = std::min<int64_t>(op->at + static_cast<int64_t>(op->bytes.size()),
                                              (at / sector_ + 1) * sector_);
        if (!lost()) {
          int64_t n = end - at;
          // Now and then the sector being written when the power went is torn.
          if (n > 1 && random() % 8 == 0) n = 1 + static_cast<int64_t>(random() % (n - 1));
          kept.push_back(Piece{
              at, op->bytes.substr(static_cast<size_t>(at - op->at), static_cast<size_t>(n))});
        }
        at = end;
      }
    }
    // The disk wrote them in any order: where pieces overlap, any may win.
    std::shuffle(kept.begin(), kept.end(), random);
    // Kept pieces go over the synced bytes; where one was lost, the old bytes or zeros show. The
    // size was drawn separately, so the final resize may cut off kept data or add zeros, as when a
    // new length reached the disk before its bytes.
    std::string b = f.durable;
    for (const Piece& p : kept) {
      const size_t end = static_cast<size_t>(p.at) + p.bytes.size();
      if (b.size() < end) b.resize(end, '\0');
      b.replace(static_cast<size_t>(p.at), p.bytes.size(), p.bytes);
    }
    b.resize(size, '\0');
    bytes[i] = std::move(b);
  }
  // Goes over all noted names, not just those alive at the point: one first created later was
  // noted as absent, is not found in crashed and is removed from the host.
  for (const auto& [dir, names] : initialNames_) {
    const auto& d = state.dirs[dir];
    std::map<std::string, uint32_t> crashed = seed == 1 ? d.current : d.durable;
    if (seed > 1) {
      for (const auto& [op, file] : d.pending) {
        // Name changes survive or not one by one, in log order. A rename can stick while the
        // creation before it is lost, so the file index comes from the pair and is not looked up
        // by name.
        if (lost()) continue;
        if (op->kind == Kind::kCreate) crashed[op->name] = op->file;
        if (op->kind == Kind::kUnlink) crashed.erase(op->name);
        if (op->kind == Kind::kRename) {
          if (op->dir == dir) crashed.erase(op->name);
          if (op->toDir == dir && file != UINT32_MAX) crashed[op->toName] = file;
        }
      }
    }
    for (const auto& named : names) {
      const std::string& name = named.first;
      const std::string path = (std::filesystem::path(dir) / name).string();
      auto it = crashed.find(name);
      if (it == crashed.end()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
      } else if (!Put(path, it->second, bytes[it->second])) {
        return false;
      }
    }
  }
  return true;
}

// Writes bytes at path as the host file that holds file: in place when it is
// still the same host file, so that its device and i-node stay what the
// files that name it (a journal's header) say; otherwise as a new file.
bool CrashTrace::Put(const std::string& path, uint32_t file, const std::string& bytes) {
  File& f = files_[file];
  struct stat st;
  int fd = -1;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == f.dev &&
      st.st_ino == f.ino) {
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  } else {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, f.mode);
    // The umask may have taken mode bits away in open; fchmod puts them back.
    if (fd >= 0 && ::fchmod(fd, f.mode) == 0 && ::fstat(fd, &st) == 0) {
      // The table follows the new host file, so a later lookup by device and i-node finds this
      // entry.
      f.dev = st.st_dev;
      f.ino = st.st_ino;
    }
  }
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, bytes);
  // close may set errno too, and the caller should see why the write failed.
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

}  // namespace platform
