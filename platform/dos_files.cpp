#include "platform/dos_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "platform/dos_names.h"
#include "platform/file_system.h"
#include "platform/interrupts.h"
#include "platform/share_locks.h"
#include "platform/standard_output.h"

namespace platform {
namespace {

constexpr uint16_t kDone = 0;
constexpr uint16_t kInvalidFunction = 1;
constexpr uint16_t kAccessDenied = 5;
constexpr uint16_t kInvalidHandle = 6;
constexpr uint16_t kInvalidAccessCode = 12;
constexpr uint16_t kInvalidDrive = 15;
constexpr uint16_t kSeekError = kSeekFailed;
constexpr uint16_t kPathNotFound = 3;

// The handles that take part in a duplicate. Closing a handle made by
// DosDuplicate, or one whose file still has another handle of its group open,
// first commits the file (fsync): the DOS commit idiom is "duplicate, close
// the duplicate".
struct DupEntry {
  uint32_t group;
  bool made_by_dup;
};
std::map<int, DupEntry> dup_table;
std::map<uint32_t, int> group_members;
uint32_t next_group = 1;

// Takes fd out of the table; TRUE when the file must be committed at its close.
bool LeaveGroup(int fd) {
  auto it = dup_table.find(fd);
  if (it == dup_table.end()) return false;
  DupEntry entry = it->second;
  dup_table.erase(it);
  int& members = group_members[entry.group];
  bool commit = entry.made_by_dup || members > 1;
  if (--members <= 0) group_members.erase(entry.group);
  return commit;
}

// A new handle number from the host: any earlier entry of it is stale.
void ForgetHandle(int fd) { LeaveGroup(fd); }

// A file descriptor the host has just made, as a DOS handle: 4 (no handles
// left) when its number does not fit, the error code when the call failed.
uint16_t TakeHandle(int fd, uint16_t& handle) {
  if (fd < 0) return DosErrorFromErrno(errno);
  if (fd > 0xFFFE) {
    CurrentFileSystem().Close(fd);
    return 4;
  }
  ForgetHandle(fd);
  handle = static_cast<uint16_t>(fd);
  return kDone;
}

bool Valid(uint16_t handle) { return handle != 0xFFFF; }

// The code for a failed read or write: a handle that is open, but not for
// this direction, is access denied (5) as under DOS, not an invalid handle.
uint16_t TransferError(int fd, int err, IoKind kind) {
  if (err == EBADF && fcntl(fd, F_GETFL) != -1) return kAccessDenied;
  return DosErrorFromErrno(err, kind);
}

bool NoWritePermission(const struct stat& st) {
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

uint16_t DosErrorFromErrno(int err, IoKind kind) {
  switch (err) {
    case 0:
      return kDone;
    case ENOENT:
      return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case EBUSY:
      return kAccessDenied;
    case EBADF:
      return kInvalidHandle;
    case ENOMEM:
      return 8;
    case E2BIG:
      return 10;
    case ENOEXEC:
      return 11;
    case EINVAL:
    case ESPIPE:
      return kInvalidFunction;
    case EXDEV:
      return 17;
    case EEXIST:
      return kFileExists;
    case EIO:
      return kind == IoKind::kRead    ? kReadFault
             : kind == IoKind::kWrite ? kWriteFault
                                      : kGeneralFailure;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
    case EPIPE:
      return kWriteFault;
    default:
      return kGeneralFailure;
  }
}

uint16_t DosOpen(const char* name, uint8_t access, uint16_t& handle) {
  CheckBreak();
  ReleaseStandardOutput();
  int flags;
  if ((access & ~(kShareMask | 7)) != 0) return kInvalidAccessCode;
  switch (access & 7) {
    case 0:
      flags = O_RDONLY;
      break;
    case 1:
      flags = O_WRONLY;
      break;
    case 2:
      flags = O_RDWR;
      break;
    default:
      return kInvalidAccessCode;
  }
  std::string path;
  uint16_t status = ResolveDosName(name, NameUse::kExisting, path);
  if (status != kDone) return status;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kAccessDenied;
  uint16_t opened = 0;
  status = TakeHandle(CurrentFileSystem().Open(path, flags | O_CLOEXEC, 0), opened);
  if (status != kDone) return status;
  status = TakeShareLock(opened, access);
  if (status != kDone) {
    CurrentFileSystem().Close(opened);
    return status;
  }
  handle = opened;
  return kDone;
}

uint16_t DosCreate(const char* name, uint16_t& handle) {
  CheckBreak();
  ReleaseStandardOutput();
  std::string path;
  uint16_t status = ResolveDosName(name, NameUse::kCreate, path);
  if (status != kDone) return status;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    // A read-only file is not emptied, not even by root, as under DOS.
    if (S_ISDIR(st.st_mode)) return kAccessDenied;
    if (S_ISREG(st.st_mode) && NoWritePermission(st)) return kAccessDenied;
  }
  return TakeHandle(CurrentFileSystem().Open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666),
                    handle);
}

uint16_t DosCreateNew(const char* name, uint16_t& handle) {
  CheckBreak();
  ReleaseStandardOutput();
  std::string path;
  uint16_t status = ResolveDosName(name, NameUse::kCreate, path);
  if (status != kDone) return status;
  // O_EXCL also refuses a symbolic link at the name, dangling or not, so the
  // file made is always a new one at exactly this place.
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  return TakeHandle(CurrentFileSystem().Open(path, flags, 0600), handle);
}

bool DosPrivateFile(uint16_t handle) {
  struct stat st;
  if (!Valid(handle) || fstat(handle, &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
         st.st_nlink == 1;
}

bool DosBelongsBeside(uint16_t handle, uint16_t of) {
  struct stat st, owner;
  if (!Valid(handle) || !Valid(of) || fstat(handle, &st) != 0 || fstat(of, &owner) != 0)
    return false;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         (st.st_uid == owner.st_uid || st.st_uid == geteuid());
}

uint16_t DosClose(uint16_t handle) {
  CheckBreak();
  ReleaseStandardOutput();
  if (!Valid(handle)) return kInvalidHandle;
  FileSystem& fs = CurrentFileSystem();
  uint16_t status = kDone;
  // The commit idiom: closing a duplicate writes the file to stable storage.
  if (LeaveGroup(handle) && fs.Sync(handle) != 0 && errno != EINVAL && errno != EROFS) {
    status = DosErrorFromErrno(errno, IoKind::kWrite);
  }
  if (fs.Close(handle) != 0 && errno != EINTR && status == kDone) {
    status = DosErrorFromErrno(errno, IoKind::kWrite);
  }
  return status;
}

uint16_t DosRead(uint16_t handle, void* buffer, uint16_t count, uint16_t& read) {
  CheckBreak();
  ReleaseStandardOutput();
  read = 0;
  if (!Valid(handle)) return kInvalidHandle;
  for (;;) {
    ssize_t n = CurrentFileSystem().Read(handle, buffer, count);
    if (n >= 0) {
      read = static_cast<uint16_t>(n);
      return kDone;
    }
    if (errno != EINTR) return TransferError(handle, errno, IoKind::kRead);
    CheckBreak();
  }
}

uint16_t DosWrite(uint16_t handle, const void* buffer, uint16_t count, uint16_t& written) {
  CheckBreak();
  written = 0;
  if (!Valid(handle)) return kInvalidHandle;
  if (uint16_t code = 0; handle == 1 && HeldWrite(buffer, count, written, code)) return code;
  ReleaseStandardOutput();
  FileSystem& fs = CurrentFileSystem();
  if (count == 0) {
    // A write of nothing makes the current position the end of the file; on a
    // device (pipe, terminal) it does nothing.
    off_t pos = fs.Seek(handle, 0, SEEK_CUR);
    if (pos < 0) return errno == ESPIPE ? kDone : DosErrorFromErrno(errno, IoKind::kWrite);
    if (fs.Truncate(handle, pos) == 0) return kDone;
    int err = errno;
    struct stat st;
    if (err == EINVAL && fstat(handle, &st) == 0 && !S_ISREG(st.st_mode)) return kDone;
    if (err == ENOSPC || err == EFBIG || err == EDQUOT) return kDone;  // a short write
    return TransferError(handle, err, IoKind::kWrite);
  }
  for (;;) {
    ssize_t n = fs.Write(handle, buffer, count);
    if (n >= 0) {
      written = static_cast<uint16_t>(n);  // fewer than count: the caller sees a short write
      return kDone;
    }
    int err = errno;
    if (err == EINTR) {
      CheckBreak();
      continue;
    }
    // A full disk or a file at its size limit is a short write, as DOS reports it.
    if (err == ENOSPC || err == EFBIG || err == EDQUOT) return kDone;
    return TransferError(handle, err, IoKind::kWrite);
  }
}

uint16_t DosSeek(uint16_t handle, uint8_t origin, int32_t offset, uint32_t& position) {
  CheckBreak();
  ReleaseStandardOutput();
  if (!Valid(handle)) return kInvalidHandle;
  if (origin > 2) return kInvalidFunction;
  if (origin == 0 && offset < 0) return kSeekError;
  FileSystem& fs = CurrentFileSystem();
  off_t before = 0;
  if (origin != 0) {
    before = fs.Seek(handle, 0, SEEK_CUR);
    if (before < 0) return DosErrorFromErrno(errno);
  }
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  off_t pos = fs.Seek(handle, offset, kWhence[origin]);
  if (pos < 0) return errno == EINVAL ? kSeekError : DosErrorFromErrno(errno);
  if (pos > INT32_MAX) {
    // Positions are signed 32-bit for the callers: one beyond is refused.
    fs.Seek(handle, before, SEEK_SET);
    return kSeekError;
  }
  position = static_cast<uint32_t>(pos);
  return kDone;
}

uint16_t DosDuplicate(uint16_t handle, uint16_t& duplicate) {
  CheckBreak();
  ReleaseStandardOutput();
  if (!Valid(handle)) return kInvalidHandle;
  uint16_t status = TakeHandle(CurrentFileSystem().Dup(handle), duplicate);
  if (status != kDone) return status;
  int fd = duplicate;
  auto it = dup_table.find(handle);
  if (it == dup_table.end()) {
    it = dup_table.emplace(handle, DupEntry{next_group++, false}).first;
    ++group_members[it->second.group];
  }
  dup_table[fd] = DupEntry{it->second.group, true};
  ++group_members[it->second.group];
  return kDone;
}

uint16_t DosStartWriteBack(uint16_t handle, int32_t offset, int32_t count) {
  CheckBreak();
  ReleaseStandardOutput();
  if (!Valid(handle)) return kInvalidHandle;
  if (offset < 0 || count <= 0) return kDone;
  // The hint's own failures (no such call, a pipe, a device) change nothing.
  if (CurrentFileSystem().StartWriteBack(handle, offset, count) != 0 && errno == EBADF) {
    return kInvalidHandle;
  }
  return kDone;
}

namespace {

// The checks of a delete: 0 with path set when name could be deleted now.
uint16_t CheckDelete(const char* name, std::string& path) {
  uint16_t status = ResolveDosName(name, NameUse::kExisting, path);
  if (status != kDone) return status;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return DosErrorFromErrno(errno);
  return DosDeleteAnswerOf(st);
}

}  // namespace

uint16_t DosDeleteAnswerOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return kAccessDenied;
  // A file without any write permission is read-only to DOS: not even root
  // deletes it. A symbolic link is removed as the link itself.
  if (!S_ISLNK(st.st_mode) && NoWritePermission(st)) return kAccessDenied;
  return kDone;
}

uint16_t DosDelete(const char* name) {
  CheckBreak();
  ReleaseStandardOutput();
  std::string path;
  const uint16_t status = CheckDelete(name, path);
  if (status != kDone) return status;
  if (CurrentFileSystem().Unlink(path) != 0) return DosErrorFromErrno(errno);
  ForgetDosEntry(path);
  return kDone;
}

uint16_t DosCommitDirectory(const char* name) {
  CheckBreak();
  ReleaseStandardOutput();
  std::string path;
  const uint16_t status = ResolveDosName(name, NameUse::kCreate, path);
  if (status != kDone) return status;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".")
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  if (CurrentFileSystem().SyncDirectory(dir) != 0) {
    return DosErrorFromErrno(errno, IoKind::kWrite);
  }
  return kDone;
}

bool DosIsTerminal(uint16_t handle) { return isatty(handle) == 1; }

uint16_t DosDeleteAnswer(const char* name) {
  CheckBreak();
  ReleaseStandardOutput();
  std::string path;
  return CheckDelete(name, path);
}

uint8_t DosCurrentDrive() {
  CheckBreak();
  ReleaseStandardOutput();
  return 2;
}

uint16_t DosCurrentDirectory(uint8_t drive, char* dir) {
  CheckBreak();
  ReleaseStandardOutput();
  if (drive != 0 && drive != 3) return kInvalidDrive;
  std::string current;
  if (!CurrentDosDirectory(current)) return kPathNotFound;
  // DOS keeps at most 63 characters of directory; a longer one is refused
  // rather than cut, since a cut directory names another place.
  if (current.size() > kCurrentDirectoryArea - 1) return kPathNotFound;
  std::memcpy(dir, current.c_str(), current.size() + 1);
  return kDone;
}

}  // namespace platform
