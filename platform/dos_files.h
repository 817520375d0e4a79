// DOS file services by handle (interrupt 21h functions 3Dh..45h) on POSIX.
//
// Handles are host file descriptors; every result is a DOS error code (0 done,
// 2 file not found, 3 path not found, 4 no handles left, 5 access denied,
// 6 invalid handle, 8 insufficient memory, 15 invalid drive, ...), converted
// from errno in one place, DosErrorFromErrno. Names are DOS names, resolved by
// dos_names.h. The DOS idioms the library relies on keep their meaning here:
//   * a write of zero bytes makes the current position the end of the file;
//   * closing a handle made by DosDuplicate flushes the file to stable storage
//     (the commit idiom: duplicate, then close the duplicate);
//   * deleting a file that has no write permission fails with 5, also for root,
//     as deleting a read-only file does under DOS;
//   * a short write (full disk, file size limit) is reported as fewer bytes
//     written, not as an error.
// Every service first acts on a pending Ctrl-C (interrupts.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace platform {

// Opens an existing file. access, low 3 bits: 0 read, 1 write, 2 read and
// write; bits 4..6: the share mode (share_locks.h), whose lock is taken before
// the handle is given out: 32 when another program holds the file past the
// wait. Any other access byte gives 12. A directory gives 5.
uint16_t DosOpen(const char* name, uint8_t access, uint16_t& handle);
// Creates (or empties) a file for reading and writing (function 3Ch). A file
// without any write permission is not emptied: 5, as for a read-only file.
uint16_t DosCreate(const char* name, uint16_t& handle);
// Creates a new file for reading and writing (function 5Bh): only when nothing
// of that name exists, never through a symbolic link (a link, even a dangling
// one, is something that exists), readable and writable by its owner only.
// 80 (file exists) when the name is taken; nothing is changed then.
uint16_t DosCreateNew(const char* name, uint16_t& handle);
// TRUE when the file open on handle is one such as DosCreateNew makes: a
// plain file of the program's own user, that no one else may read or write,
// with no other name.
bool DosPrivateFile(uint16_t handle);
// TRUE when the file open on handle may be read back into the file open on
// of, beside which it lies (a store's pack journal): a plain file with no
// other name that belongs to of's owner or to the program's own user. A file
// that another user could have put there is never trusted with of's bytes.
bool DosBelongsBeside(uint16_t handle, uint16_t of);
uint16_t DosClose(uint16_t handle);
// Reads up to count bytes with one host read; read receives the number
// delivered (0 at the end of the file, fewer than count from a pipe or before
// a failing sector).
uint16_t DosRead(uint16_t handle, void* buffer, uint16_t count, uint16_t& read);
// Writes count bytes with one host write; written receives the number written.
// Fewer than count, with result 0, when the host wrote fewer or the disk is
// full or the file at its size limit (ENOSPC, EFBIG, EDQUOT), also when nothing
// was written. count 0 cuts the file at the current position (nothing on a
// device).
uint16_t DosWrite(uint16_t handle, const void* buffer, uint16_t count, uint16_t& written);
// origin: 0 start, 1 current position, 2 end. position receives the new
// position. A position below 0 or above 2 GiB - 1 is refused with 25 and the
// position stays where it was; an origin above 2 gives 1.
uint16_t DosSeek(uint16_t handle, uint8_t origin, int32_t offset, uint32_t& position);
// A second handle for the same open file. From now on closing either of them,
// while the other is still open, first flushes the file to stable storage.
uint16_t DosDuplicate(uint16_t handle, uint16_t& duplicate);
// Asks the host to start writing the count bytes of the file from offset on
// to the disk, and returns at once: the write-back of a large change then
// goes on while the program works, and the commit that follows (DosDuplicate)
// finds most of it done. A hint only: it makes nothing durable, and where
// the host has no such call, or refuses it for this file (a pipe, a device),
// it does nothing and answers 0. 6 for a handle that is not open.
uint16_t DosStartWriteBack(uint16_t handle, int32_t offset, int32_t count);
// Deletes a file: 2 missing, 3 directory missing, 5 a directory or a file
// without any write permission (also for root). A symbolic link is removed
// itself, never what it points to.
uint16_t DosDelete(const char* name);
// What DosDelete answers for a directory entry whose lstat is st: 5 for a
// directory or a file without any write permission, else 0.
uint16_t DosDeleteAnswerOf(const struct stat& st);
// Commits the directory that holds the file name (whether the file is still
// there or was just deleted): a name created, deleted or renamed there is on
// the disk afterwards, which a commit of the file's data does not promise.
// Done (0) once the host has synced the directory; 3 when the directory is
// missing; 29 when the sync failed.
uint16_t DosCommitDirectory(const char* name);
// TRUE when the handle is a terminal, the device information that IOCTL
// (function 4400h) gives for the console: a line typed there arrives when the
// user presses Enter, ended by that one key.
bool DosIsTerminal(uint16_t handle);
// What DosDelete would answer for name now, without deleting anything: for a
// run that must only say what it would do. (A delete that the host refuses
// at the last step, a directory without write permission, still answers 0.)
uint16_t DosDeleteAnswer(const char* name);
// The current drive, 0 = A:, 2 = C: (always C: here).
uint8_t DosCurrentDrive();
// The current directory of drive (0 default, 1 = A:, 3 = C:) without drive and
// leading backslash, NUL-terminated into dir (kCurrentDirectoryArea bytes). 15
// for another drive; 3 when the host directory is gone or does not fit (it is
// never cut).
constexpr uint16_t kCurrentDirectoryArea = 64;
uint16_t DosCurrentDirectory(uint8_t drive, char* dir);

// The codes above 18 that the file services return. The library's status
// texts end at 20, so callers report these with a text of their own.
constexpr uint16_t kSeekFailed = 25;      // position negative or beyond 2 GiB - 1
constexpr uint16_t kWriteFault = 29;      // EIO on a write, fsync or close; EPIPE
constexpr uint16_t kReadFault = 30;       // EIO on a read
constexpr uint16_t kGeneralFailure = 31;  // any errno without a DOS counterpart
constexpr uint16_t kFileExists = 80;      // EEXIST: DosCreateNew found the name taken

// What the host call was doing when it failed, for the codes that depend on it.
enum class IoKind { kOther, kRead, kWrite };

// The DOS error code that stands for a host errno value: ENOENT 2; ENOTDIR,
// ENAMETOOLONG, ELOOP 3; EMFILE, ENFILE 4; EACCES, EPERM, EROFS, EISDIR,
// ETXTBSY, EBUSY 5; EBADF 6; ENOMEM 8; E2BIG 10; ENOEXEC 11; EINVAL, ESPIPE 1;
// EXDEV 17; EEXIST 80; EIO 30 on a read, 29 on a write, 31 otherwise; ENOSPC, EFBIG,
// EDQUOT, EPIPE 29 (DosWrite itself turns a full disk into a short write);
// anything else 31.
uint16_t DosErrorFromErrno(int err, IoKind kind = IoKind::kOther);

}  // namespace platform
