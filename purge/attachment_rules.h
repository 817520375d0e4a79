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
// (the current directory when the store is found there).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "indexed_file/ndx_format.h"
#include "platform/file_identity.h"
#include "text/strings.h"

enum class KeepReason : uint8_t { kNone, kNotPlainName, kUsedByRun, kStillAttached };

// Calls each with every name in the FileList of the store's message msgId,
// in the list's order. An empty name stands for no file and is passed over.
// Nothing when the message has no FileList list.
void ForEachAttachment(NdxFile& store, ConstStr msgId, const std::function<void(ConstStr)>& each);

// The capacity of an attachment's place: the store's directory and the name.
constexpr uint16_t kAttachmentPathSize = kPathLength + 14;

// What the run knows when it decides: its own files and the files of the
// messages it keeps. Gathered once per run, before the first decision.
class AttachmentRules {
 public:
  // Notes the files the run uses; store is open, dataPath names the data base.
  void NoteRunFiles(NdxFile store, ConstStr dataPath);
  // Notes the files listed in the FileList of msgId, a message the data base
  // keeps (or may keep: one it could not look up).
  void NoteKeptMessage(NdxFile& store, ConstStr msgId);

  // path := where name lies, in the store's directory.
  void PlaceOf(ConstStr name, Str path) const;

  // The one decision: kNone when name may be deleted. keptBy receives the
  // message that keeps it (kStillAttached).
  KeepReason MayDeleteAttachment(ConstStr name, std::string& keptBy) const;

  // The reason as its "Not deleting NAME: " line goes on.
  static std::string ReasonText(KeepReason reason, const std::string& keptBy);

  // The files the decision protects, by identity.
  struct Known {
    std::set<platform::FileIdentity> runFiles;
    std::map<platform::FileIdentity, std::string> keptFiles;  // and the message keeping each
  };

 private:
  void ProtectName(const std::string& dosName);

  char storeDirectory_[kPathLength] = {};
  Known known_;
};
