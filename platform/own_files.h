// The files a run keeps for its operator and reads back at the next run (the
// previous report and metrics, the reports of earlier nights), and the
// directory that holds the nightly reports.
//
// A file read back decides what a run writes, and a file removed is gone, so
// both act only on a plain file of the process's own user reached by its own
// name: a symbolic link, a device, a FIFO or another user's file is neither
// read nor removed. Names are host paths, as the operator typed them, walked
// as the paths of the files written are (safe_path.h): a path that leads
// through another user's link or out of a directory another user owns or
// may write reaches nothing here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// TRUE with bytes holding path whole when path is a plain file of this
// process's user, not a link, of at most limit bytes. FALSE (bytes empty)
// otherwise, also when it does not exist.
bool ReadOwnFile(const std::string& path, size_t limit, std::string& bytes);

// The names of the entries of dir that are plain files of this process's
// user, not links, in no particular order; empty when dir cannot be read.
std::vector<std::string> OwnFileNames(const std::string& dir);

// Removes dir/name when it is, at the moment of its removal, a plain file of
// this process's user and not a link. FALSE with error set otherwise.
bool RemoveOwnFile(const std::string& dir, const std::string& name, std::string& error);

// Makes dir, readable and writable by its owner only, when it does not exist
// (its parent must). TRUE when dir is then a directory; FALSE with error set
// to the host's reason otherwise.
bool MakeOwnDirectory(const std::string& dir, std::string& error);

}  // namespace platform
