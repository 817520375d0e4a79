#include "platform/dos_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/dos_files.h"
#include "platform/dos_names.h"
#include "platform/file_system.h"
#include "platform/interrupts.h"

namespace platform {
namespace {

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

DosDirectory::~DosDirectory() { Close(); }

void DosDirectory::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  listed_ = false;
  listing_.reset();
}

uint16_t DosDirectory::Open(const std::string& dir) {
  Close();
  // "." after the name makes every form one that names the directory itself:
  // "" and "C:" the current one, "SUB\" and "C:\MAIL\" those.
  std::string name = dir;
  if (!name.empty() && name.back() != '\\' && name.back() != '/' && name.back() != ':') {
    name.push_back('\\');
  }
  name.push_back('.');
  std::string host;
  const uint16_t status = ResolveDosName(name, NameUse::kExisting, host);
  if (status != 0) return status;
  // A handle for the look-ups only (O_PATH): a directory the program may
  // search and write but not read still serves its exact names.
  const int fd = ::open(host.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOTDIR ? 3 : DosErrorFromErrno(errno);
  fd_ = fd;
  path_ = host;
  return 0;
}

// The names are read once, by a second handle of the directory, so that the
// handle the look-ups use keeps its own position; a listing that the name
// look-ups read of this very directory, unchanged since, serves instead.
void DosDirectory::List() {
  listed_ = true;
  listing_ = DirectoryListing(path_, fd_);
}

uint16_t DosDirectory::Find(const std::string& name, DosEntry& found) {
  found = DosEntry{};
  if (fd_ < 0) return 3;
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string::npos) {
    return 2;  // no file of this directory
  }
  std::string match = name;
  struct stat st;
  if (::fstatat(fd_, match.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return DosErrorFromErrno(errno);
    if (!listed_) List();
    // The exact name is gone, whatever the listing says; of the others the
    // one that sorts first and is still there wins, so that the choice does
    // not depend on the directory's order.
    const std::string folded = FoldedDosName(name);
    const DosListing& listing = *listing_;
    auto it =
        std::lower_bound(listing.begin(), listing.end(), folded,
                         [](const auto& entry, const std::string& f) { return entry.first < f; });
    bool matched = false;
    for (; it != listing.end() && it->first == folded; ++it) {
      if (it->second == name) continue;
      if (::fstatat(fd_, it->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        match = it->second;
        matched = true;
        break;
      }
      if (errno != ENOENT) return DosErrorFromErrno(errno);
    }
    if (!matched) return 2;
  }
  found.exists = true;
  found.name = match;
  found.st = st;
  found.entry = IdentityOf(st);
  found.target = found.entry;
  struct stat to;
  if (S_ISLNK(st.st_mode) && ::fstatat(fd_, match.c_str(), &to, 0) == 0) {
    found.target = IdentityOf(to);
  }
  return 0;
}

uint16_t DosDirectory::DeleteAnswer(const DosEntry& found) {
  if (!found.exists) return 2;
  return DosDeleteAnswerOf(found.st);
}

uint16_t DosDirectory::Delete(const DosEntry& found) {
  if (fd_ < 0) return 3;
  const uint16_t answer = DeleteAnswer(found);
  if (answer != 0) return answer;
  // The listing is left as it is: a look-up checks what it names first.
  if (CurrentFileSystem().UnlinkAt(fd_, path_, found.name) != 0) return DosErrorFromErrno(errno);
  return 0;
}

}  // namespace platform
