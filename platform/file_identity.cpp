/*
 * Finds the device and inode numbers behind a DOS name, a host path, an open handle or the running
 * program. DOS names are first resolved to a host path and then take the same route as host paths,
 * and failures of the host calls become DOS error codes through errno.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>

#include <cerrno>

#include "call_path/local_socket.h"
#include "platform/dos_files.h"
#include "platform/dos_names.h"

namespace platform {
namespace {

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

uint16_t HostFileIdentity(const std::string& host_path, FileIdentity& entry, FileIdentity& target) {
  struct stat st;
  if (lstat(host_path.c_str(), &st) != 0) return DosErrorFromErrno(errno);
  entry = IdentityOf(st);
  target = entry;
  // The entry was copied out above, so st can be reused here. When the link leads nowhere, stat
  // fails and target keeps the entry's identity.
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
  // stat follows this link, so the result is the executable's own identity and not that of the
  // link.
  if (stat("/proc/self/exe", &st) != 0) return false;
  identity = IdentityOf(st);
  return true;
}

uint16_t RecordManagerSocketIdentity(FileIdentity& socket) {
  FileIdentity target;
  return HostFileIdentity(recmgr::SocketPath(), socket, target);
}

uint16_t RecordManagerLockIdentity(FileIdentity& lock) {
  FileIdentity target;
  return HostFileIdentity(recmgr::SocketPath() + ".lock", lock, target);
}

}  // namespace platform
