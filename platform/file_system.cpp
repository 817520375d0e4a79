#include "platform/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fault_file_system.h"

namespace platform {
namespace {

class PosixMapping final : public FileMapping {
 public:
  using FileMapping::FileMapping;
  ~PosixMapping() override { ::munmap(data(), size()); }
};

class Posix final : public FileSystem {
 public:
  int Open(const std::string& path, int flags, int mode) override {
    return ::open(path.c_str(), flags, mode);
  }
  int Close(int fd) override { return ::close(fd); }
  ssize_t Read(int fd, void* buffer, size_t count) override { return ::read(fd, buffer, count); }
  ssize_t Write(int fd, const void* buffer, size_t count) override {
    return ::write(fd, buffer, count);
  }
  off_t Seek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
  int Truncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int Sync(int fd) override { return ::fsync(fd); }
  int StartWriteBack(int fd, off_t offset, off_t count) override {
#ifdef SYNC_FILE_RANGE_WRITE
    return ::sync_file_range(fd, offset, count, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd, (void)offset, (void)count;
    return 0;
#endif
  }
  int Dup(int fd) override { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
  int Unlink(const std::string& path) override { return ::unlink(path.c_str()); }
  std::unique_ptr<FileMapping> Map(int fd, size_t length) override {
    void* at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) return nullptr;
    return std::make_unique<PosixMapping>(static_cast<uint8_t*>(at), length);
  }
};

int PosixSyncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int done = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  errno = err;
  return done;
}

FileSystem* installed = nullptr;
bool settled = false;

}  // namespace

ssize_t FileSystem::ReadAt(int fd, void* buffer, size_t count, off_t offset) {
  return ::pread(fd, buffer, count, offset);
}

ssize_t FileSystem::WriteAt(int fd, const void* buffer, size_t count, off_t offset) {
  return ::pwrite(fd, buffer, count, offset);
}

int FileSystem::SyncData(int fd) { return ::fdatasync(fd); }

int FileSystem::UnlinkAt(int dir, const std::string&, const std::string& name) {
  return ::unlinkat(dir, name.c_str(), 0);
}

int FileSystem::SyncDirectory(const std::string& path) { return PosixSyncDirectory(path); }

int FileSystem::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}

int FileSystem::Allocate(int fd, off_t offset, off_t count) {
  // fallocate itself, not posix_fallocate: where the host's file system
  // cannot allocate, the caller is told (EOPNOTSUPP) instead of having the C
  // library write zeros over the range, which may also be data of another
  // process appended there meanwhile.
  return ::fallocate(fd, 0, offset, count);
}

std::unique_ptr<FileMapping> FileSystem::Map(int, size_t) {
  errno = ENOTSUP;
  return nullptr;
}

FileSystem& PosixFileSystem() {
  static Posix posix;
  return posix;
}

FileSystem& CurrentFileSystem() {
  if (!settled) {
    // The faults of BOXSWEEP_FAULTS stand in front of POSIX from the first
    // file call on, unless a test has installed its own file system first.
    settled = true;
    if (installed == nullptr) installed = EnvironmentFaults();
  }
  return installed != nullptr ? *installed : PosixFileSystem();
}

void SetFileSystem(FileSystem* fs) {
  // Settles the choice even for nullptr, so that BOXSWEEP_FAULTS cannot take effect after a test
  // has asked for plain POSIX.
  settled = true;
  installed = fs;
}

}  // namespace platform
