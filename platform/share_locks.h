// Share modes, as DOS's SHARE gave them: the sharing bits of an open's access
// byte become a kernel lock on the whole file, so that two programs never
// write one message store at once and a reader never reads it half-written.
//
// Deny-all and deny-read take an exclusive lock, deny-write a shared one
// (readers share the file with readers); compatibility mode and deny-none take
// none. The lock is a flock lock: it belongs to the open file, so handles
// duplicated from it share it and closing a duplicate keeps it, and the
// kernel drops it when the last handle closes or the process ends, also by
// kill -9. A lock held by another open waits at most ShareWait and is then a
// sharing violation (32), a status of its own that callers report as the file
// being in use, never as damage.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

// The sharing bits of an access byte (bits 4..6).
constexpr uint8_t kShareMask = 0x70;
constexpr uint8_t kDenyAll = 0x10;
constexpr uint8_t kDenyWrite = 0x20;
constexpr uint8_t kDenyRead = 0x30;
constexpr uint8_t kDenyNone = 0x40;

// DOS's code for an open that the sharing bits of another open refuse.
constexpr uint16_t kSharingViolation = 32;

// How long a lock held by another program is waited for: BOXSWEEP_LOCK_WAIT
// in seconds (a decimal fraction allowed, 0 = not at all, at most a day);
// 30 s when unset. Read once.
std::chrono::milliseconds ShareWait();

// Takes the lock that the sharing bits of access ask for on the open file fd,
// waiting up to ShareWait while another open holds one that conflicts; a
// pending Ctrl-C is acted on while waiting. 0 when it is held (or none is
// asked for), 32 when the wait ran out, 12 for sharing bits DOS does not
// define (above 40h), otherwise the code of the host's failure.
uint16_t TakeShareLock(int fd, uint8_t access);

// Holds the directory dir (a host path) until the process ends: an exclusive
// flock lock on the directory itself, so that the lock is no file that a run
// could delete or another program could plant, and the kernel drops it when
// the process ends, however it ends (a power cut leaves nothing to clean up).
// Waits as TakeShareLock does. 0 when held; 32 when the wait ran out, holder
// then the process id of the program holding it (0 when the kernel does not
// say); otherwise the code of the host's failure (2 or 3: no such
// directory).
uint16_t HoldDirectory(const std::string& dir, long& holder);

// The process that holds a flock lock on the file at path, as the kernel
// lists it (/proc/locks); 0 when none is listed.
long FlockHolder(const std::string& path);

}  // namespace platform
