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
#include <string>

namespace platform {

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
};

// The POSIX implementation, used unless a test installs another.
FileSystem& PosixFileSystem();

// The file system in use, and the way to replace it (nullptr restores POSIX).
FileSystem& CurrentFileSystem();
void SetFileSystem(FileSystem* fs);

}  // namespace platform
