#include "purge/sweep_message_store.h"

#include <cstring>

#include "indexed_file/ndx_open.h"
#include "indexed_file/ndx_pack.h"
#include "indexed_file/ndx_records.h"
#include "lists/gen_list.h"
#include "purge/purge_data_base.h"
#include "purge/run_context.h"
#include "text/conversions.h"
#include "text/text_streams.h"

namespace {

// The data base knows a message by at most this many characters of its name.
constexpr uint16_t kMessageNameLength = 5;
constexpr uint16_t kFileListEntrySize = 26;
constexpr uint16_t kFileNameAt = 13;
constexpr uint16_t kFileNameLength = 13;

constexpr uint16_t kFound = 0;
constexpr uint16_t kKeyNotFound = 4;
// Found, but longer than the buffer: the message is in the data base all the same.
constexpr uint16_t kFoundLonger = 22;

// Attachment names come from the store, that is from outside: only a plain
// file name in the current directory is deleted. A drive, a directory, "."
// or ".." could reach a file of anyone's.
bool PlainFileName(ConstStr name) {
  const uint16_t n = Length(name);
  if (n == 0 || EqualStr(name, ".") || EqualStr(name, "..")) return false;
  for (uint16_t i = 0; i < n; ++i) {
    if (name[i] == ':' || name[i] == '\\' || name[i] == '/') return false;
  }
  return true;
}

// Deletes the files named in the FileList of the message; the results are
// not examined (a file that is already gone is simply passed over).
void DeleteAttachments(NdxFile& store, ConstStr name) {
  int16_t kind = 0;
  List files = kNilList;
  if (!GetField(store, name, "FileList", kind, &files, sizeof files) || kind != kSubListKind) {
    return;
  }
  const uint16_t count = ListLength(files);
  for (uint32_t j = 1; j <= count; ++j) {
    char item[kFileListEntrySize] = {};
    int16_t itemKind = 0;
    GetElmt(files, j, item, sizeof item, itemKind);
    ConstStr file(item + kFileNameAt, kFileNameLength);
    if (PlainFileName(file)) {
      CurrentRun().DeleteAttachment(file, file, name);
    } else {
      WriteStr(1, "Not deleting ");
      WriteStr(1, file);
      WriteLn(1, ": not a plain file name");
      CurrentRun().NoteFileKept(file, name, "not a plain file name");
    }
  }
}

}  // namespace

void SweepMessageStore(ConstStr msgPath) {
  NdxFile store = kNilNdx;
  if (!OpenNdx(store, msgPath)) {
    WriteStr(1, "Could not open Ndx File ");
    WriteLn(1, msgPath);
    return;
  }
  int32_t size = 0, waste = 0;
  uint16_t percent = 0, live = 0, deleted = 0;
  NdxInfo(store, size, waste, percent, live, deleted);
  for (uint32_t i = 1; i <= live; ++i) {
    char name[kMessageNameLength + 1] = {};
    GetRecName(store, i, Str(name, kMessageNameLength));
    WriteStr(1, "Processing Record ");
    WriteLn(1, name);
    CurrentRun().NoteMessageProcessed();
    const uint16_t status = LookUpMessage(name);
    if (status == kKeyNotFound) {
      DeleteAttachments(store, name);
    } else if (status != kFound && status != kFoundLonger) {
      // Files may go only when the data base is known not to hold the message.
      char number[8];
      CardToText(status, 0, number);
      WriteStr(1, "Could not look up Record on data base, status ");
      WriteStr(1, number);
      WriteLn(1, ": no files deleted");
    }
  }
  CurrentRun().PackStore(store);
  WriteLn(1, "Packing Ndx File");
  CloseNdx(store);
}
