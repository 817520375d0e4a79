// The standard handles 0, 1 and 2, made safe before a program opens anything.
//
// A program started with one of them closed would give that number to the
// first file it opens: a question would read the record manager's socket, a
// report on standard error would be written into the message store. So every
// program's main first puts /dev/null on each of them that is closed.
#pragma once

namespace platform {

// Opens /dev/null (read and write) on each of handles 0..2 that is closed;
// open handles are left as they are. Must be the first thing a program does.
// When /dev/null cannot be opened the program ends at once with exit code 2
// (a line goes to standard error if that is open).
void OpenStandardHandles();

}  // namespace platform
