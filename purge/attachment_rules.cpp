#include "purge/attachment_rules.h"

#include <cstring>

#include "btrieve/btr_loading.h"
#include "dos/file_handles.h"
#include "errors/message_file.h"
#include "indexed_file/ndx_journal_format.h"
#include "indexed_file/ndx_records.h"
#include "lists/gen_list.h"

namespace {

using platform::FileIdentity;

constexpr uint16_t kFileListEntrySize = 26;
constexpr uint16_t kFileNameAt = 13;
constexpr uint16_t kFileNameLength = 13;

// The files the record manager keeps beside a data base: SQLite's while it is
// open or recovering, and its own redo log.
constexpr const char* kDataBaseSideFiles[] = {"-wal", "-shm", "-journal", "-redo"};

std::string Text(ConstStr s) { return std::string(s.data(), Length(s)); }

// An attachment as the decision sees it: its name and, when it exists, the
// identities of its directory entry and of the file that entry leads to.
struct Candidate {
  ConstStr name;
  const platform::DosEntry& file;
};

bool PlainFileName(ConstStr name) {
  const uint16_t n = Length(name);
  if (n == 0 || EqualStr(name, ".") || EqualStr(name, "..")) return false;
  for (uint16_t i = 0; i < n; ++i) {
    if (name[i] == ':' || name[i] == '\\' || name[i] == '/') return false;
  }
  return true;
}

bool UsedByRun(const Candidate& c, const AttachmentRules::Known& known, std::string&) {
  return c.file.exists &&
         (known.runFiles.count(c.file.entry) != 0 || known.runFiles.count(c.file.target) != 0);
}

bool StillAttached(const Candidate& c, const AttachmentRules::Known& known, std::string& keptBy) {
  if (!c.file.exists) return false;
  for (const FileIdentity& id : {c.file.entry, c.file.target}) {
    auto it = known.keptFiles.find(id);
    if (it != known.keptFiles.end()) {
      keptBy = it->second;
      return true;
    }
  }
  return false;
}

// The reasons to keep a file, in the order they are asked. The texts follow
// "Not deleting NAME: "; a kept message's identifier follows the last one.
struct KeepRule {
  KeepReason reason;
  const char* text;
  bool (*applies)(const Candidate&, const AttachmentRules::Known&, std::string& keptBy);
};
const KeepRule kKeepRules[] = {
    {KeepReason::kNotPlainName, "not a plain file name",
     [](const Candidate& c, const AttachmentRules::Known&, std::string&) {
       return !PlainFileName(c.name);
     }},
    {KeepReason::kUsedByRun, "a file this run uses", UsedByRun},
    {KeepReason::kStillAttached, "still attached to ", StillAttached},
};

}  // namespace

void ForEachAttachment(NdxFile& store, ConstStr msgId, const std::function<void(ConstStr)>& each) {
  int16_t kind = 0;
  List files = kNilList;
  if (!GetField(store, msgId, "FileList", kind, &files, sizeof files) || kind != kSubListKind) {
    return;
  }
  const uint16_t count = ListLength(files);
  for (uint32_t j = 1; j <= count; ++j) {
    char item[kFileListEntrySize] = {};
    int16_t itemKind = 0;
    GetElmt(files, j, item, sizeof item, itemKind);
    ConstStr file(item + kFileNameAt, kFileNameLength);
    if (Length(file) > 0) each(file);
  }
}

void AttachmentRules::ProtectName(const std::string& dosName) {
  FileIdentity entry, target;
  if (platform::DosFileIdentity(dosName.c_str(), entry, target) != 0) return;
  known_.runFiles.insert(entry);
  known_.runFiles.insert(target);
}

void AttachmentRules::NoteRunFiles(NdxFile store, ConstStr dataPath) {
  // The store, by its open handle and by the name it was found under, with
  // its journal; the attachments lie in its directory.
  const NdxDescriptor* d = NdxAddress(store);
  if (d != nullptr) {
    const std::string path = Text(d->path);
    const size_t cut = path.find_last_of("\\/:");
    directory_.Open(cut == std::string::npos ? "" : path.substr(0, cut + 1));
    FileIdentity open;
    if (platform::DosHandleIdentity(d->handle, open) == 0) known_.runFiles.insert(open);
    ProtectName(path);
    char journal[kJournalNameSize] = {};
    if (JournalName(d->path, journal)) ProtectName(Text(journal));
  } else {
    directory_.Open("");
  }
  // The data base and the files beside it.
  const std::string data = Text(dataPath);
  ProtectName(data);
  for (const char* side : kDataBaseSideFiles) ProtectName(data + side);
  // The message file, where a report would find it.
  char messages[kPathLength] = {};
  Assign(kMessageFileName, messages);
  uint16_t handle = 0;
  if (FindAndOpen(handle, messages, "PATH") == 0) {
    FileIdentity id;
    if (platform::DosHandleIdentity(handle, id) == 0) known_.runFiles.insert(id);
    CloseFile(handle);
  }
  // The programs: this one and the record manager's loader.
  FileIdentity id;
  if (platform::ProgramFileIdentity(id)) known_.runFiles.insert(id);
  const std::string& command = BtrCommandSetting;
  if (!command.empty()) {
    ProtectName(command.substr(0, command.find(' ')));
  } else if (!DefaultLoader.empty()) {
    ProtectName(DefaultLoader);  // the recmgr beside this program, BTRCOMMAND unset
  }
  // The record manager's socket and its lock file.
  if (platform::RecordManagerSocketIdentity(id) == 0) known_.runFiles.insert(id);
  if (platform::RecordManagerLockIdentity(id) == 0) known_.runFiles.insert(id);
}

void AttachmentRules::NoteKeptMessage(NdxFile& store, ConstStr msgId) {
  const std::string kept = Text(msgId);
  ForEachAttachment(store, msgId, [&](ConstStr name) {
    if (!PlainFileName(name)) return;
    platform::DosEntry file;
    if (directory_.Find(Text(name), file) != 0) return;
    known_.keptFiles.emplace(file.entry, kept);
    known_.keptFiles.emplace(file.target, kept);
  });
}

KeepReason AttachmentRules::MayDeleteAttachment(ConstStr name, platform::DosEntry& file,
                                                std::string& keptBy) {
  file = platform::DosEntry{};
  // A name that is not plain is never looked up: it could only reach out of
  // the store's directory.
  if (PlainFileName(name)) directory_.Find(Text(name), file);
  const Candidate c{name, file};
  for (const KeepRule& rule : kKeepRules) {
    if (rule.applies(c, known_, keptBy)) return rule.reason;
  }
  return KeepReason::kNone;
}

std::string AttachmentRules::ReasonText(KeepReason reason, const std::string& keptBy) {
  for (const KeepRule& rule : kKeepRules) {
    if (rule.reason == reason) {
      return reason == KeepReason::kStillAttached ? rule.text + keptBy : rule.text;
    }
  }
  return "";
}
