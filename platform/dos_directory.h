// One directory worked in by its handle: the names of a directory from which
// the program deletes many files, the message store's attachments.
//
// Resolving every DOS name from the current directory costs a getcwd and a
// stat per component, for every file. A DosDirectory resolves its own DOS name
// once, keeps the directory open, and looks each name up relative to that
// handle: the exact name with one fstatat, and only when it is missing a
// case-insensitive match from a listing of the directory, read once at the
// first such miss (or taken from the name look-ups, which read the same
// directory unchanged since: dos_names.h). What the listing names is checked by one fstatat of that
// exact name before it is believed, so that an entry removed or replaced since
// the listing (by this program or another) is seen as it is now, never as it
// was: a listed name that is gone is passed over for the next that matches, so
// that deleting a file costs nothing beyond its unlinkat. A name created under
// another case since the listing is not found: nothing is deleted for it.
// Deleting goes through the file system (file_system.h), so that the faults
// and the crash mode of a test reach it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos_names.h"
#include "platform/file_identity.h"

namespace platform {

// A name found in a DosDirectory, as it was when it was looked up.
struct DosEntry {
  bool exists = false;
  std::string name;     // the entry's own name in the directory
  struct stat st {};    // the entry itself (a symbolic link is not followed)
  FileIdentity entry;   // the directory entry
  FileIdentity target;  // the file it leads to (entry unless a symbolic link)
};

class DosDirectory {
 public:
  DosDirectory() = default;
  DosDirectory(const DosDirectory&) = delete;
  DosDirectory& operator=(const DosDirectory&) = delete;
  ~DosDirectory();

  // Opens the directory of the DOS name dir ("" the current directory, "SUB\",
  // "C:\MAIL\"; a trailing separator may be left out): 0, or the DOS error of
  // its resolution (3 when it is not a directory). An earlier one is closed.
  uint16_t Open(const std::string& dir);
  bool IsOpen() const { return fd_ >= 0; }

  // Looks up name, one component, without regard to case: the exact name
  // first, then the entry whose name is equal but for the case of a..z (when
  // several are, the one still there that sorts first by its bytes). 0 with found filled
  // (found.exists), else 2 when nothing matches or the DOS error of the look-up
  // (found.exists false). A name with a separator in it gives 2.
  uint16_t Find(const std::string& name, DosEntry& found);

  // What Delete would answer for found now, without deleting: 5 for a
  // directory and for a file without any write permission (also for root), as
  // DOS refuses to delete a read-only file; 0 otherwise.
  static uint16_t DeleteAnswer(const DosEntry& found);
  // Deletes the entry Find found, by its exact name: a symbolic link is
  // removed itself, never what it leads to. 0, DeleteAnswer's refusal, or the
  // DOS error of the host's unlinkat. A pending Ctrl-C is left to the caller
  // (platform/interrupts.h), which deletes many files and must count and name
  // those it deleted before a stop ends the program.
  uint16_t Delete(const DosEntry& found);

  // The directory's host path (empty while it is not open).
  const std::string& HostPath() const { return path_; }

 private:
  void List();
  void Close();

  int fd_ = -1;
  std::string path_;
  bool listed_ = false;
  // Every entry as (folded name, own name), sorted (dos_names.h). One flat
  // table is read in and thrown away at a fraction of the cost of a map of
  // lists, which matters in a directory of tens of thousands of attachments.
  std::shared_ptr<const DosListing> listing_;
};

}  // namespace platform
