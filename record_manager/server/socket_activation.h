// Socket activation: the listening socket that a service manager (systemd's
// recmgr.socket) made and passed to the server it starts.
//
// The service manager passes its sockets from descriptor 3 on and names the
// process they are meant for: LISTEN_PID is that process's id and LISTEN_FDS
// their count. The server serves one Unix-domain stream socket that listens;
// anything else passed is refused with a message rather than served wrongly.
// The variables are removed once read, so that no program the server starts
// takes the socket for its own.
#pragma once

#include <string>

namespace recmgr {

// What PassedListeningSocket returns when a socket was passed but cannot be
// served (why says what is wrong with it).
constexpr int kUnusablePassedSocket = -2;

// The passed socket's descriptor (made non-blocking and close-on-exec), with
// path its bound path; -1 when none was passed to this process.
int PassedListeningSocket(std::string& path, std::string& why);

}  // namespace recmgr
