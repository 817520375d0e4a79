// The lines a program of ours writes on standard error, in one form.
//
// Standard output is the mail system's, with its CR LF line ends. Standard
// error carries our own lines: each ends with LF alone, because the journal
// keeps a CR as part of the line and then shows it as binary data. When
// standard error is the journal (systemd's JOURNAL_STREAM names the
// device:inode of the stream, and fd 2 is that stream), each line starts with
// its syslog priority "<N>", which journald takes off and stores as the
// line's priority, so that "journalctl -p err" shows the nights that failed.
// Anywhere else the lines are the plain text and its LF.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The syslog priorities our lines use.
enum class LinePriority : uint8_t {
  kFailure = 3,  // err: the run fell short of its work, or was refused
  kWarning = 4,  // warning: a file kept, a word refused, a report shown or answered
  kNotice = 5,   // notice: the closing summary
  kInfo = 6,     // info: a file deleted
};

// TRUE when JOURNAL_STREAM holds "DEVICE:INODE" in decimal and fd 2 is that
// file. Looked at on every call: a test may point either elsewhere.
bool StandardErrorIsJournal();

// The bytes of one line: "<N>" when standard error is the journal, the text,
// LF. A line end inside text is the caller's business; the text should have
// none.
std::string StderrLine(LinePriority priority, std::string_view text);

// TRUE once StderrLine has made a failure line in this process: a program
// whose run fails without having said why still owes the journal one.
bool FailureLineMade();

// Writes StderrLine in one write on fd 2, for the platform's own lines, which
// cannot stop the program over a failed write of standard error.
void WriteStderrLine(LinePriority priority, std::string_view text);

}  // namespace platform
