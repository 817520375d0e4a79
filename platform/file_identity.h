// Which file a name or a handle stands for, by the file's identity.
//
// Two names can reach one file (another spelling of a case-insensitive name, a
// hard link, a symbolic link), so a program that must never delete a certain
// file compares files by identity, the host's device and inode numbers, and
// not by their names. The names here are DOS names, resolved as the file
// services resolve them (dos_names.h).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// The identities of what dos_name names: entry is the directory entry itself,
// target the file it leads to (the same as entry unless the entry is a
// symbolic link; a link that leads nowhere gives its own identity for both).
// 0 when the name exists, else the DOS error code of its resolution (2 file
// not found, 3 path not found, 15 invalid drive).
uint16_t DosFileIdentity(const char* dos_name, FileIdentity& entry, FileIdentity& target);
// The same for a host path, taken as it is.
uint16_t HostFileIdentity(const std::string& host_path, FileIdentity& entry, FileIdentity& target);
// The identity of the file open on handle; 6 for a handle that is not open.
uint16_t DosHandleIdentity(uint16_t handle, FileIdentity& identity);
// The running program's own file; FALSE when the host does not tell it.
bool ProgramFileIdentity(FileIdentity& identity);
// The record manager's socket and the lock file beside it, as this program
// would reach them: 0 each when it exists, else its DOS error code.
uint16_t RecordManagerSocketIdentity(FileIdentity& socket);
uint16_t RecordManagerLockIdentity(FileIdentity& lock);

// The host path of the record manager's socket as this program would reach it.
std::string RecordManagerSocketPath();

// What keeps the file dos_name names from being opened for reading and
// writing on this machine, as the host says it ("/srv/mail/E-mail.dat: No
// such file or directory", "...: Is a directory", "...: Permission denied");
// empty when nothing does, so that the reason lies with whoever opens it.
// error: the host's error number of that reason, 0 with the empty text.
std::string DosFileProblem(const char* dos_name, int& error);

}  // namespace platform
