#include "platform/own_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/safe_path.h"

namespace platform {
namespace {

bool OwnPlainFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

// dir itself, open for reading, walked as the directory of a file to write
// is (safe_path.h): the name "entry" below it stands for the last component,
// which that walk leaves out. -1 with error set when the walk refuses it.
int OpenWalkedDirectory(const std::string& dir, std::string& error) {
  if (dir.empty()) {
    error = std::strerror(ENOENT);
    return -1;
  }
  int walked = -1;
  std::string name;
  if (!OpenDirectoryToWrite(dir + "/entry", walked, name, error)) return -1;
  const int fd = ::openat(walked, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) error = std::strerror(errno);
  ::close(walked);
  return fd;
}

}  // namespace

bool ReadOwnFile(const std::string& path, size_t limit, std::string& bytes) {
  bytes.clear();
  // O_NOFOLLOW refuses a link as the last part; O_NONBLOCK keeps a FIFO put in
  // its place from holding the run, and fstat then tells it from a file.
  int dir = -1;
  std::string name;
  std::string error;
  if (!OpenDirectoryToWrite(path, dir, name, error)) return false;
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ::close(dir);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && OwnPlainFile(st) && static_cast<size_t>(st.st_size) <= limit;
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      done += static_cast<size_t>(n);
    }
    bytes.resize(done);
  }
  ::close(fd);
  if (!ok) bytes.clear();
  return ok;
}

std::vector<std::string> OwnFileNames(const std::string& dir) {
  std::vector<std::string> names;
  std::string error;
  const int handle = OpenWalkedDirectory(dir, error);
  if (handle < 0) return names;
  DIR* d = ::fdopendir(handle);
  if (d == nullptr) {
    ::close(handle);
    return names;
  }
  const int fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && OwnPlainFile(st)) {
      names.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  return names;
}

bool RemoveOwnFile(const std::string& dir, const std::string& name, std::string& error) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    error = "not a file name of the directory";
    return false;
  }
  const int fd = OpenWalkedDirectory(dir, error);
  if (fd < 0) return false;
  // The entry is looked at and removed through the same open directory, so a
  // rename of the directory between the two cannot point the removal
  // elsewhere.
  struct stat st {};
  bool done = false;
  if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    error = std::strerror(errno);
  } else if (!OwnPlainFile(st)) {
    error = "not a plain file of this user";
  } else if (::unlinkat(fd, name.c_str(), 0) != 0) {
    error = std::strerror(errno);
  } else {
    done = true;
  }
  ::close(fd);
  return done;
}

bool MakeOwnDirectory(const std::string& dir, std::string& error) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  int parent = -1;
  std::string name;
  if (!OpenDirectoryToWrite(path, parent, name, error)) return false;
  const bool made = ::mkdirat(parent, name.c_str(), 0700) == 0 || errno == EEXIST;
  if (!made) error = std::strerror(errno);
  ::close(parent);
  if (!made) return false;
  const int fd = OpenWalkedDirectory(path, error);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace platform
