// What a run may delete: the one decision on each attachment file.
//
// The names in a message's FileList come from the store, that is from
// outside, and a message the data base has dropped may list any name at all.
// Before the sweep deletes one, MayDeleteAttachment asks one table of reasons
// to keep it, in this order:
//   * not a plain file name: a drive, a directory, "." or ".." would reach a
//     file outside the store's directory;
//   * a file the run itself uses: the store and its pack journal, the data
//     base and its side files, the record manager's socket and lock file, the
//     message file, the programs. They are compared by file identity, so that
//     another spelling of the name or a link does not get round the rule;
//   * still attached to a message the data base keeps: its files stay,
//     whichever dropped message lists the same file too.
// Attachments lie beside the store: a name is taken in the store's directory
// (the current directory when the store is found there), which the rules keep
// open and look every name up in by its handle (platform/dos_directory.h), so
// that the file decided on is the file deleted, found by one look-up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "indexed_file/ndx_format.h"
#include "platform/dos_directory.h"
#include "platform/file_identity.h"
#include "text/strings.h"

enum class KeepReason : uint8_t { kNone, kNotPlainName, kUsedByRun, kStillAttached };

// Calls each with every name in the FileList of the store's message msgId,
// in the list's order. An empty name stands for no file and is passed over.
// Nothing when the message has no FileList list.
void ForEachAttachment(NdxFile& store, ConstStr msgId, const std::function<void(ConstStr)>& each);

// What the run knows when it decides: its own files and the files of the
// messages it keeps. Gathered once per run, before the first decision.
class AttachmentRules {
 public:
  // Notes the files the run uses and opens the store's directory; store is
  // open, dataPath names the data base.
  void NoteRunFiles(NdxFile store, ConstStr dataPath);
  // Notes the files listed in the FileList of msgId, a message the data base
  // keeps (or may keep: one it could not look up).
  void NoteKeptMessage(NdxFile& store, ConstStr msgId);

  // The one decision: kNone when name may be deleted. file receives the
  // entry name resolves to in the store's directory, as the decision saw it
  // (file.exists FALSE when there is none: nothing to delete); keptBy the
  // message that keeps it (kStillAttached).
  KeepReason MayDeleteAttachment(ConstStr name, platform::DosEntry& file, std::string& keptBy);

  // The store's directory, where the files decided on are deleted.
  platform::DosDirectory& StoreDirectory() { return directory_; }

  // The reason as its "Not deleting NAME: " line goes on.
  static std::string ReasonText(KeepReason reason, const std::string& keptBy);

  // The files the decision protects, by identity.
  struct Known {
    std::set<platform::FileIdentity> runFiles;
    std::map<platform::FileIdentity, std::string> keptFiles;  // and the message keeping each
  };

 private:
  void ProtectName(const std::string& dosName);

  platform::DosDirectory directory_;
  Known known_;
};
