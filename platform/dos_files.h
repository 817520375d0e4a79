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

#include <cstdint>

namespace platform {

// Opens an existing file. access: 0 read, 1 write, 2 read and write.
uint16_t DosOpen(const char* name, uint8_t access, uint16_t& handle);
// Creates (or empties) a file for reading and writing (function 3Ch).
uint16_t DosCreate(const char* name, uint16_t& handle);
uint16_t DosClose(uint16_t handle);
// Reads up to count bytes; read receives the number delivered (0 at the end).
uint16_t DosRead(uint16_t handle, void* buffer, uint16_t count, uint16_t& read);
// Writes count bytes; written receives the number written. count 0 truncates.
uint16_t DosWrite(uint16_t handle, const void* buffer, uint16_t count, uint16_t& written);
// origin: 0 start, 1 current position, 2 end. position receives the new position.
uint16_t DosSeek(uint16_t handle, uint8_t origin, int32_t offset, uint32_t& position);
uint16_t DosDuplicate(uint16_t handle, uint16_t& duplicate);
uint16_t DosDelete(const char* name);
// The current drive, 0 = A:, 2 = C: (always C: here).
uint8_t DosCurrentDrive();
// The current directory of drive (0 default, 1 = A:, 3 = C:) without drive and
// leading backslash, NUL-terminated into dir (64 bytes). 15 for another drive.
uint16_t DosCurrentDirectory(uint8_t drive, char* dir);

// The DOS error code that stands for a host errno value.
uint16_t DosErrorFromErrno(int err);

}  // namespace platform
