#include "platform/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

namespace platform {
namespace {

// As the kernel allows: more links than this on one walk is a loop.
constexpr int kMaxLinks = 40;

// The users whose directories and links decide nothing against this program.
bool TrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// The components of text, in order ("" and "." left out).
void Split(const std::string& text, std::deque<std::string>& into, bool front) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at <= text.size()) {
    size_t slash = text.find('/', at);
    if (slash == std::string::npos) slash = text.size();
    std::string part = text.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    at = slash + 1;
  }
  if (front) {
    into.insert(into.begin(), parts.begin(), parts.end());
  } else {
    into.insert(into.end(), parts.begin(), parts.end());
  }
}

// Why no step may be taken out of the directory at (shown as shown) to an
// entry of entry_uid; empty when one may. In a sticky directory that others
// may write (/tmp) only an entry's owner or the directory's may rename or
// remove it, so a step to an entry of a trusted user is as safe as anywhere.
std::string Untrusted(int at, const std::string& shown, uid_t entry_uid) {
  struct stat st;
  if (fstat(at, &st) != 0) return std::strerror(errno);
  if (!TrustedOwner(st.st_uid))
    return "no step is taken out of " + shown + ", which belongs to another user (uid " +
           std::to_string(st.st_uid) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      ((st.st_mode & S_ISVTX) == 0 || !TrustedOwner(entry_uid)))
    return "no step is taken out of " + shown + ", which other users may write";
  return {};
}

std::string Joined(const std::string& shown, const std::string& part) {
  if (shown.empty() || shown == ".") return part;
  return shown == "/" ? "/" + part : shown + "/" + part;
}

}  // namespace

bool OpenDirectoryToWrite(const std::string& path, int& directory, std::string& name,
                          std::string& error) {
  directory = -1;
  name.clear();
  std::deque<std::string> todo;
  Split(path, todo, false);
  if (todo.empty() || path.back() == '/') {
    error = "the name " + path + " names no file";
    return false;
  }
  name = todo.back();
  todo.pop_back();
  const bool absolute = path[0] == '/';
  std::string shown = absolute ? "/" : ".";
  int at = open(shown.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) {
    error = std::strerror(errno);
    return false;
  }
  int links = 0;
  auto fail = [&](const std::string& why) {
    close(at);
    error = why;
    name.clear();
    return false;
  };
  while (!todo.empty()) {
    const std::string part = todo.front();
    todo.pop_front();
    const int next = openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(std::strerror(errno));
    struct stat st;
    if (fstat(next, &st) != 0) {
      close(next);
      return fail(std::strerror(errno));
    }
    // Whoever may change this directory chooses what its entries lead to.
    const std::string why = Untrusted(at, shown, st.st_uid);
    if (!why.empty()) {
      close(next);
      return fail(why);
    }
    if (S_ISLNK(st.st_mode)) {
      const std::string link = Joined(shown, part);
      if (!TrustedOwner(st.st_uid)) {
        close(next);
        return fail(link + " is a symbolic link of another user (uid " + std::to_string(st.st_uid) +
                    ")");
      }
      char target[4096];
      const ssize_t n = readlinkat(next, "", target, sizeof target);
      close(next);
      if (n < 0 || n == static_cast<ssize_t>(sizeof target) || ++links > kMaxLinks)
        return fail(std::strerror(n < 0 ? errno : ELOOP));
      const std::string to(target, static_cast<size_t>(n));
      Split(to, todo, true);
      if (!to.empty() && to[0] == '/') {
        const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return fail(std::strerror(errno));
        close(at);
        at = root;
        shown = "/";
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      close(next);
      return fail(std::strerror(ENOTDIR));
    }
    close(at);
    at = next;
    shown = Joined(shown, part);
  }
  directory = at;
  return true;
}

}  // namespace platform
