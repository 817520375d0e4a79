// Finding, as a careful program that writes as root does, the directory that a
// file named by the operator (a report, the metrics, a night of the history)
// may be written into.
//
// Walked as the kernel would walk it, a path can lead anywhere that its
// directories' owners choose: a user who owns or may write a directory on the
// way can put a symbolic link there that leads into root's own directories, and
// root's write then replaces a file of root's. So the path is walked here one
// component at a time, each directory opened relative to the one before:
//
// * a symbolic link is followed only when it belongs to root or to the user
//   the program runs as;
// * no step is taken out of a directory that another user owns or that others
//   may write (group or world write); out of a sticky one such as /tmp only to
//   an entry of root or of this user, which nobody else may rename or remove
//   there.
//
// The last component is not walked: the file is made in the directory found,
// relative to its handle (safe_path does not write it), so a link at the
// file's own name is replaced, never followed, and another user's file in a
// sticky directory is not replaced at all (the host refuses the rename).
#pragma once

#include <string>

namespace platform {

// Opens the directory that holds path's last component (an O_PATH handle,
// which the caller closes) and gives that component in name. FALSE, nothing
// open, with error set to the reason when the path breaks a rule above, names
// no file (empty, or ending in a slash) or cannot be walked (the host's
// reason).
bool OpenDirectoryToWrite(const std::string& path, int& directory, std::string& name,
                          std::string& error);

}  // namespace platform
