/*
 * Reduces a file to its device and inode numbers, so that different names or handles can be
 * compared for leading to the same file. DOS names are first resolved to a host path and then
 * share the path lookup; handles are asked directly. The last function instead puts into words why
 * a file cannot be both read and written.
 */
#include "platform/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "call_path/local_socket.h"
#include "platform/dos_files.h"
#include "platform/dos_names.h"

namespace platform {
namespace {

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

// For a symbolic link, entry is the link itself and target the file it leads to; otherwise both
// are equal. A dangling link still succeeds, with target left equal to entry. On an error neither
// is set.
uint16_t HostFileIdentity(const std::string& host_path, FileIdentity& entry, FileIdentity& target) {
  struct stat st;
  if (lstat(host_path.c_str(), &st) != 0) return DosErrorFromErrno(errno);
  entry = IdentityOf(st);
  target = entry;
  if (S_ISLNK(st.st_mode) && stat(host_path.c_str(), &st) == 0) target = IdentityOf(st);
  return 0;
}

uint16_t DosFileIdentity(const char* dos_name, FileIdentity& entry, FileIdentity& target) {
  std::string path;
  const uint16_t status = ResolveDosName(dos_name, NameUse::kExisting, path);
  if (status != 0) return status;
  return HostFileIdentity(path, entry, target);
}

uint16_t DosHandleIdentity(uint16_t handle, FileIdentity& identity) {
  struct stat st;
  if (fstat(handle, &st) != 0) return DosErrorFromErrno(errno);
  identity = IdentityOf(st);
  return 0;
}

bool ProgramFileIdentity(FileIdentity& identity) {
  struct stat st;
  if (stat("/proc/self/exe", &st) != 0) return false;
  identity = IdentityOf(st);
  return true;
}

// Only the entry is handed back, so a link at this path is identified as the link.
uint16_t RecordManagerSocketIdentity(FileIdentity& socket) {
  FileIdentity target;
  return HostFileIdentity(recmgr::SocketPath(), socket, target);
}

uint16_t RecordManagerLockIdentity(FileIdentity& lock) {
  FileIdentity target;
  return HostFileIdentity(recmgr::SocketPath() + ".lock", lock, target);
}

std::string RecordManagerSocketPath() { return recmgr::SocketPath(); }

std::string DosFileProblem(const char* dos_name, int& error) {
  std::string path;
  error = 0;
  if (ResolveDosName(dos_name, NameUse::kExisting, path) != 0) {
    // The name of what is missing: the file where its directory is there,
    // else the name as given.
    if (ResolveDosName(dos_name, NameUse::kCreate, path) != 0) path = dos_name;
    // Any failure to resolve the name is reported as ENOENT, whatever status it gave.
    error = ENOENT;
  } else if (struct stat st; stat(path.c_str(), &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
    // AT_EACCESS checks with the effective IDs, as open does; plain access() would use the real
    // ones.
    error = errno;
  }
  return error == 0 ? "" : path + ": " + std::strerror(error);
}

}  // namespace platform
