#include "platform/own_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

bool OwnPlainFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

}  // namespace

bool ReadOwnFile(const std::string& path, size_t limit, std::string& bytes) {
  bytes.clear();
  // O_NOFOLLOW refuses a link as the last part; O_NONBLOCK keeps a FIFO put in
  // its place from holding the run, and fstat then tells it from a file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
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
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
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
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = std::strerror(ENOTDIR);
    return false;
  }
  return true;
}

}  // namespace platform
