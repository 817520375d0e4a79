// The host calls behind the DOS file services, as one replaceable interface.
//
// Every file operation of the platform goes through FileSystem, so that tests
// can put a FaultFileSystem in front of the POSIX one and reach each failure
// path: a short write, a full disk, a file size limit, a failing read in the
// middle of a file. Results follow POSIX: -1 with errno set on failure.
// Questions about names (stat, the directory walk of dos_names.h) go to the
// host directly: they fail in no way a test needs to reach. What changes a
// name (create, unlink, rename) and what makes names durable (SyncDirectory)
// goes through FileSystem, so that the crash mode of FaultFileSystem sees
// which names a power cut may lose.
// BOXSWEEP_FAULTS (fault_file_system.h) puts a FaultFileSystem in front from
// the first call of CurrentFileSystem on, unless a test has installed its own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// A part of a file mapped shared into memory (FileSystem::Map): bytes copied
// into data() are in the host's page cache at once, as after a write, so a
// killed process loses none of them, and a sync of the file makes them
// durable as it does written ones. Only bytes below the file's size may be
// touched: a page beyond it is no part of the file (the host ends the program
// with SIGBUS), so a file written this way is grown first (Allocate).
// Destroying the mapping unmaps it.
class FileMapping {
 public:
  FileMapping(uint8_t* data, size_t size) : data_(data), size_(size) {}
  virtual ~FileMapping() = default;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // The file's bytes from offset 0 on, size() of them.
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Says that the count bytes at offset at have just been copied in, so that
  // a file system that follows the changes of its files (the crash mode of
  // FaultFileSystem) sees them as a write there. The host's needs nothing.
  virtual void Wrote(size_t /*at*/, size_t /*count*/) {}

 private:
  uint8_t* data_;
  size_t size_;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int Open(const std::string& path, int flags, int mode) = 0;
  virtual int Close(int fd) = 0;
  virtual ssize_t Read(int fd, void* buffer, size_t count) = 0;
  virtual ssize_t Write(int fd, const void* buffer, size_t count) = 0;
  // Reads and writes count bytes at offset, leaving the file's position as
  // it was (POSIX pread and pwrite). A file system that does not override
  // them passes the calls to POSIX.
  virtual ssize_t ReadAt(int fd, void* buffer, size_t count, off_t offset);
  virtual ssize_t WriteAt(int fd, const void* buffer, size_t count, off_t offset);
  virtual off_t Seek(int fd, off_t offset, int whence) = 0;
  virtual int Truncate(int fd, off_t length) = 0;
  virtual int Sync(int fd) = 0;
  // Makes fd's data durable, with only the part of its metadata that
  // reading the data back needs (POSIX fdatasync). A file system that does
  // not override it passes the call to POSIX.
  virtual int SyncData(int fd);
  // Asks the host to begin writing the count bytes of fd from offset on to
  // the disk, and returns without waiting: a hint that lets the disk work
  // while the program goes on. It promises nothing; only Sync makes data
  // durable. A file system without such a hint does nothing.
  virtual int StartWriteBack(int /*fd*/, off_t /*offset*/, off_t /*count*/) { return 0; }
  virtual int Dup(int fd) = 0;
  virtual int Unlink(const std::string& path) = 0;
  // Removes name from the directory open on dir (POSIX unlinkat), whose host
  // path is dirPath: the faults and the crash mode know files by their paths.
  // A file system that does not override it passes the call to POSIX.
  virtual int UnlinkAt(int dir, const std::string& dirPath, const std::string& name);
  // Makes the names in the directory at path durable: a file created,
  // deleted or renamed there may be lost (or come back) after a power cut
  // until its directory has been synced, even when the file's own data was.
  // The POSIX form fsyncs the directory; a file system that does not
  // override it passes the call to POSIX.
  virtual int SyncDirectory(const std::string& path);
  // Renames a file, replacing any file at to (POSIX rename); durable only
  // after SyncDirectory of both directories.
  virtual int Rename(const std::string& from, const std::string& to);
  // Gives fd's file the disk blocks of the count bytes from offset on,
  // growing the file to offset + count when it is shorter (the new bytes
  // read as zeros; POSIX fallocate): a write through a mapping there can then
  // not meet a full disk. Nothing is promised of the size after a failure
  // (ENOSPC, EFBIG; EOPNOTSUPP where the host's file system cannot). A file
  // system that does not override it passes the call to POSIX.
  virtual int Allocate(int fd, off_t offset, off_t count);
  // Maps the first length bytes of fd's file (opened for reading and
  // writing) shared into memory, also beyond its present size, for the file
  // to grow into. nullptr with errno set when it cannot. A file system that
  // does not override it maps nothing (ENOTSUP): whoever would write through
  // a mapping then writes with WriteAt, which such a file system sees.
  virtual std::unique_ptr<FileMapping> Map(int fd, size_t length);
};

// The POSIX implementation, used unless a test installs another.
FileSystem& PosixFileSystem();

// The file system in use, and the way to replace it (nullptr restores POSIX).
FileSystem& CurrentFileSystem();
void SetFileSystem(FileSystem* fs);

}  // namespace platform
