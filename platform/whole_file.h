// Writing a host file whole or not at all, for the reports a program leaves
// for its operator (boxsweep --report FILE).
//
// The target's directory is found as safe_path.h finds it (no link of another
// user followed, no step out of a directory another user owns or may write).
// The bytes go to a temporary file beside the target (same directory, so the
// rename cannot cross file systems), are flushed to stable storage, and the
// temporary file is then renamed over the target and the directory flushed:
// a reader finds the old file or the new one, never a half-written one, also
// after a crash or a full disk. The name is a host path, as the operator typed
// it, not a DOS name. The file is made readable by its owner and group at
// most (0640 less the umask): never by every user.
#pragma once

#include <string>

namespace platform {

// TRUE when path now holds bytes. FALSE (the target as it was, no temporary
// file left) with error set to the host's reason otherwise.
bool WriteWholeFile(const std::string& path, const std::string& bytes, std::string& error);

}  // namespace platform
