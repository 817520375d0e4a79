// Byte-level file access on DOS handles, and opening a file by searching for
// it: open, close, read and write byte counts, move and query the position,
// commit a file to disk.
//
// Results are file status codes: 0 done, 1..18 the DOS error code of a failed
// call, 19 end of file (a read that delivered nothing), 20 partial read (fewer
// bytes than asked), 29 write fault (fewer bytes written than asked). Seek and
// position failures are reported through ReportFileStatus and the operation
// goes on. Handles belong to their callers, who close them with CloseFile.
// Names of 80 characters or more are refused with 3 (path not found), never
// cut.
#pragma once

#include <cstdint>

#include "text/strings.h"

// The access byte of OpenFile: 2, read and write, from start-up. Its sharing
// bits (platform/share_locks.h) lock the file while it is open.
extern uint8_t OpenMode;

// Opens the existing file name with OpenMode. handle := 0 first, the new DOS
// handle on success.
uint16_t OpenFile(uint16_t& handle, ConstStr name);
// Closes the handle and, whatever the close says, drops the read-ahead block
// the text reader holds for it, so a file that gets the same handle number
// next does not read stale data.
uint16_t CloseFile(uint16_t handle);
// Reads count bytes into buffer (which holds at least count bytes): 0 when all
// arrived, 19 when none did, 20 when some did.
uint16_t ReadBytes(uint16_t handle, void* buffer, uint16_t count);
// Writes count bytes of buffer. A short write (the disk is full) is reported
// as "No room to write."; when the user continues the result is 29, so that
// the caller knows the data did not all reach the file.
uint16_t WriteBytes(uint16_t handle, const void* buffer, uint16_t count);
// Moves the position: mode 0 from the start, 1 from the current position, 2
// from the end (offset -4: four bytes before the end). Empties the text
// reader's read-ahead block for the handle, so the next line is read from the
// new position.
void SeekFile(uint16_t handle, uint16_t mode, int32_t offset);
// The current position; -1 (after the report) when DOS cannot tell it.
int32_t FilePosition(uint16_t handle);
// The size of the file; the position is the same afterwards. -1 (after the
// report) when DOS cannot tell it; callers must not take -1 for a size.
int32_t FileSize(uint16_t handle);
// A second handle for the same open file.
uint16_t DuplicateHandle(uint16_t handle, uint16_t& newHandle);
// Writes the file's buffers and size to stable storage while the handle stays
// open (a duplicate of the handle is closed); a failed close is reported.
void CommitFile(uint16_t handle);
// Opens name as given; else under its bare name in the program's own
// directory, then in the current directory, then in each directory listed (";"
// between entries) in the environment variable searchVar. On success name (at
// least 76 characters) holds the path that opened, and the result is 0;
// otherwise the status of the last attempt (normally 2) and name holds the
// bare name. A file that another program holds against OpenMode's share mode
// ends the search with 32: a file of that name further on is another file. Reports nothing. A
// candidate path that would not fit the name area, or name, is not tried (it counts as 3).
uint16_t FindAndOpen(uint16_t& handle, Str name, ConstStr searchVar);
// Takes the directory and drive off name: "C:\MAIL\E-MAIL.MSG" becomes
// "E-MAIL.MSG". "/" counts as a separator, as it does in every name.
void StripDirectory(Str name);

void StartFileHandles();
