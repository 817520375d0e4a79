// Byte-level file access on DOS handles, and opening a file by search.
//
// Results are file status codes: 0 done, 1..18 DOS error codes, 19 end of file
// (a read that delivered nothing), 20 partial read. Seek and position failures
// are reported through ReportFileStatus and the operation goes on.
#pragma once

#include <cstdint>

#include "text/strings.h"

// The access byte of OpenFile: 2, read and write, from start-up.
extern uint8_t OpenMode;

uint16_t OpenFile(uint16_t& handle, ConstStr name);
// Closes and drops the handle's read-ahead block, whatever the close says.
uint16_t CloseFile(uint16_t handle);
uint16_t ReadBytes(uint16_t handle, void* buffer, uint16_t count);
uint16_t WriteBytes(uint16_t handle, const void* buffer, uint16_t count);
// mode 0 from the start, 1 from the current position, 2 from the end.
void SeekFile(uint16_t handle, uint16_t mode, int32_t offset);
int32_t FilePosition(uint16_t handle);
int32_t FileSize(uint16_t handle);
uint16_t DuplicateHandle(uint16_t handle, uint16_t& newHandle);
// Writes the file's buffers and size to stable storage.
void CommitFile(uint16_t handle);
// Opens name as given, else in the program's directory, else along the
// directories of the environment variable searchVar; name (at least 76
// characters) then holds the path that opened.
uint16_t FindAndOpen(uint16_t& handle, Str name, ConstStr searchVar);
void StripDirectory(Str name);

void StartFileHandles();
