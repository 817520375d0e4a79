#include "platform/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_system.h"
#include "platform/safe_path.h"

namespace platform {
namespace {

// The name of an entry of the directory open as handle: the host reaches it
// through the handle, without walking the directory's path again, and the
// file system under test still sees the file's own name in it.
std::string InDirectory(int directory, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(directory) + "/" + name;
}

bool WriteAll(FileSystem& fs, int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = fs.Write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      // A write of zero bytes sets no errno, so one is supplied for the caller's message.
      errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reports name messages and their files, which is mail metadata: the owner
// and its group may read them, no one else, whatever the umask allows.
constexpr int kWholeFileMode = 0640;

// A temporary file of its own beside name in directory, made exclusively
// (never through a link) so that two runs never share one.
int CreateTemporary(FileSystem& fs, int directory, const std::string& name, std::string& temp) {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    temp = name + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(attempt);
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = fs.Open(InDirectory(directory, temp), kFlags, kWholeFileMode);
    // Without /proc (a chroot) the handle is used straight.
    if (fd < 0 && errno == ENOENT && ::access("/proc/self/fd", X_OK) != 0)
      fd = ::openat(directory, temp.c_str(), kFlags, kWholeFileMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

bool WriteWholeFile(const std::string& path, const std::string& bytes, std::string& error) {
  FileSystem& fs = CurrentFileSystem();
  // The directory is found once, safely, and everything after happens
  // relative to its handle: nothing changed on the path meanwhile moves the
  // file elsewhere.
  int directory = -1;
  std::string name;
  if (!OpenDirectoryToWrite(path, directory, name, error)) return false;
  std::string temp;
  const int fd = CreateTemporary(fs, directory, name, temp);
  if (fd < 0) {
    error = std::strerror(errno);
    ::close(directory);
    return false;
  }
  bool done = WriteAll(fs, fd, bytes) && fs.Sync(fd) == 0;
  int err = errno;
  if (fs.Close(fd) != 0 && done) {
    done = false;
    err = errno;
  }
  // A link at the name itself is replaced, never followed.
  if (done && ::renameat(directory, temp.c_str(), directory, name.c_str()) != 0) {
    done = false;
    err = errno;
  }
  if (!done) {
    ::unlinkat(directory, temp.c_str(), 0);
    ::close(directory);
    error = std::strerror(err);
    return false;
  }
  // The rename itself lasts once the directory is on stable storage.
  const int sync = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sync >= 0) {
    ::fsync(sync);
    ::close(sync);
  }
  ::close(directory);
  return true;
}

}  // namespace platform
