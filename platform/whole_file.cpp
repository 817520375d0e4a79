#include "platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_system.h"

namespace platform {
namespace {

std::string Directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(FileSystem& fs, int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = fs.Write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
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

// A temporary file of its own beside path, made exclusively so that two runs
// never share one.
int CreateTemporary(FileSystem& fs, const std::string& path, std::string& temp) {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    temp = path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(attempt);
    const int fd = fs.Open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kWholeFileMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// A file that replaces one of the same owner keeps that one's group, so that
// a reader let in once through the group (the metrics collector's user, say)
// stays let in; a group the process may not give is left as it is.
void KeepGroup(int fd, const std::string& path) {
  struct stat replaced {};
  if (::lstat(path.c_str(), &replaced) != 0 || !S_ISREG(replaced.st_mode) ||
      replaced.st_uid != ::geteuid()) {
    return;
  }
  struct stat made {};
  if (::fstat(fd, &made) == 0 && made.st_gid != replaced.st_gid) {
    if (::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid) != 0) return;
  }
}

}  // namespace

bool WriteWholeFile(const std::string& path, const std::string& bytes, std::string& error) {
  FileSystem& fs = CurrentFileSystem();
  std::string temp;
  const int fd = CreateTemporary(fs, path, temp);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  KeepGroup(fd, path);
  bool done = WriteAll(fs, fd, bytes) && fs.Sync(fd) == 0;
  int err = errno;
  if (fs.Close(fd) != 0 && done) {
    done = false;
    err = errno;
  }
  if (done && ::rename(temp.c_str(), path.c_str()) != 0) {
    done = false;
    err = errno;
  }
  if (!done) {
    fs.Unlink(temp);
    error = std::strerror(err);
    return false;
  }
  // The rename itself lasts once the directory is on stable storage.
  const int dir = ::open(Directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace platform
