// The loader: `recmgr` without arguments.
//
// Starts the record manager as a resident server, detached from the caller
// (its own session, standard input and output on /dev/null, no files of the
// caller held open), and returns once the server answers. It writes nothing on
// standard output when it succeeds, so that the output of a program that loads
// it stays that program's own.
#pragma once

#include <string>

namespace recmgr {

// Starts a server on socket_path (multi_user: the multi-user form). Returns 0
// when it answers, also when one was running already (with a note on standard
// error); otherwise writes why on standard error and returns 1.
int RunLoader(const std::string& socket_path, bool multi_user);

}  // namespace recmgr
