// DOS file names on a POSIX host.
//
// The programs of the mail system name files the DOS way: "E-MAIL.DAT",
// "C:\MAIL\E-MAIL.MSG", "..\DATA\x.dat". This module turns such a name into
// the host path that stands for it. Both "\" and "/" separate directories; the
// drive letter C: stands for the host root and is the only drive (any other
// letter fails as a missing drive does under DOS). Every component is looked up
// without regard to case, as DOS does: the exact name first, then the first
// entry of the directory whose name matches case-insensitively, so that a mail
// directory copied from a DOS machine ("E-MAIL.DAT") opens under the name the
// program uses ("E-mail.dat").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// How a name is resolved.
enum class NameUse {
  kExisting,  // every component must exist (open, delete)
  kCreate,    // the directories must exist; the last component may be new
};

// Resolves dos_name to a host path. On success returns 0 and sets host_path;
// otherwise returns the DOS error code: 2 (file not found) when the last
// component is missing, 3 (path not found) when a directory is missing, 15
// (invalid drive) for a drive other than C:. An empty name, and a name that
// ends in a separator, give 2. ".." above the root stays at the root, as
// under DOS. A relative name gives 3 when the current directory is gone.
uint16_t ResolveDosName(const std::string& dos_name, NameUse use, std::string& host_path);

// name with a..z folded to A..Z, as DOS compares names; other bytes stay.
std::string FoldedDosName(const std::string& name);

// Tells the name table of the entry's directory that the program itself removed
// it, so that the directory need not be read again for the next look-up.
void ForgetDosEntry(const std::string& host_path);

// The entries of a directory as (folded name, own name), "." and ".." left
// out, sorted: the entries that fold to one name lie together, in the order
// of their own names.
using DosListing = std::vector<std::pair<std::string, std::string>>;

// The listing of the directory open as dirfd, whose host path is dir: the
// one the look-ups of ResolveDosName read when it is still that directory,
// unchanged since, otherwise read anew through dirfd (and kept for them).
// Empty when it cannot be read; never nullptr.
std::shared_ptr<const DosListing> DirectoryListing(const std::string& dir, int dirfd);

// The current directory in DOS form, without drive and leading backslash
// ("MAIL\SUB" for /mail/sub; "" at the root, also when the host directory is
// gone). Components keep their host case.
std::string CurrentDosDirectory();
// The same into dos; FALSE when the host's current directory cannot be had.
bool CurrentDosDirectory(std::string& dos);
// The host's current directory as an absolute host path; FALSE when it cannot
// be had (removed, or too long).
bool HostCurrentDirectory(std::string& path);

}  // namespace platform
