#include "errors/message_file.h"

#include <algorithm>
#include <cstring>

#include "errors/keys.h"
#include "errors/report_error.h"
#include "errors/termination.h"
#include "lists/gen_list.h"
#include "lists/list_conversions.h"
#include "lists/text_lists.h"
#include "screen/message_window.h"
#include "screen/window_prims.h"

namespace {

constexpr char kCantLoad[] = "  can't load TALVERIN.MSG file to expand this message.";
constexpr char kOutOfDate[] = "  Your TALVERIN.MSG file is out of date.";
constexpr char kContact[] = "  Please contact developer";
constexpr char kContinueLine[] =
    "Press C if you wish to continue at your own risk, or any other key to abort.";
constexpr uint8_t kWindowPosition = 6;

bool started = false;
List messages = kNilList;

// The text of line n of the message list (lines loaded from the file carry
// no NUL, so the length is TextLength's).
ConstStr Line(uint16_t n) {
  Address address = nullptr;
  uint16_t size = 0;
  int16_t kind = 0;
  Get(messages, n, address, size, kind);
  return ConstStr(static_cast<const char*>(address), TextLength(messages, n));
}

bool HasColon(ConstStr line) { return std::find(line.begin(), line.end(), ':') != line.end(); }

// Loads the message file into the message list; FALSE (and no list) when the
// load fails in any way.
bool LoadMessages() {
  NewList(messages);
  if (!IsList(messages)) return false;
  // The file may have been written with LF line ends as well as CR LF.
  if (LfTextFileToList(kMessageFileName, messages) == 0 && IsList(messages)) return true;
  DisposeList(messages);
  NilList(messages);
  return false;
}

// The number of the first line holding pattern, with the byte offset there;
// 0 when no line holds it.
uint16_t FindLine(ConstStr pattern, uint16_t& offset) {
  const uint16_t count = ListLength(messages);
  for (uint16_t n = 1; n <= count; ++n) {
    ConstStr line = Line(n);
    auto at = std::search(line.begin(), line.end(), pattern.begin(), pattern.end());
    if (at != line.end()) {
      offset = static_cast<uint16_t>(at - line.begin());
      return n;
    }
  }
  return 0;
}

// Shows the entry that begins at line n with the continue line under it;
// ends the program unless the answer is C.
void ShowEntry(uint16_t n) {
  List shown = kNilList;
  NewList(shown);
  const uint16_t count = ListLength(messages);
  // An entry that runs to the last line of the file ends there.
  for (uint16_t i = n; i <= count; ++i) {
    ConstStr line = Line(i);
    if (i > n && HasColon(line)) break;
    InsertBytes(line.data(), static_cast<uint16_t>(line.size()), kTextKind, shown,
                ListLength(shown) + 1);
  }
  Insert(kContinueLine, kTextKind, shown, ListLength(shown) + 1);
  uint16_t key = 0;
  ListWindow(kWindowPosition, shown, AnyKey, key);
  if (Cap(key) != 'C') Halt(CurrentHaltCodes().aborted);
  DisposeList(shown);
}

}  // namespace

void ReportKey(ConstStr key) {
  char reason[128] = "";
  if (!IsList(messages) && !LoadMessages()) Assign(kCantLoad, reason);
  char k[80];
  Assign(key, k);
  const uint16_t length = Length(k);
  if (length == 0 || k[length - 1] != ':') Append(k, ":");
  if (reason[0] == '\0') {
    uint16_t offset = 0;
    const uint16_t n = FindLine(ConstStr(k, Length(k)), offset);
    if (n != 0 && offset == 0) {
      ShowEntry(n);
      return;
    }
    Assign(kOutOfDate, reason);
  }
  char message[128];
  Assign(k, message);
  Append(message, reason);
  Append(message, kContact);
  ReportError(ConstStr(message));
}

void StartMessageFile() {
  if (started) return;
  started = true;
  StartGenList();
  StartKeys();
  StartReportError();
  StartTermination();
  StartWindowPrims();
  NilList(messages);
}

void DropMessageFile() {
  if (IsList(messages)) DisposeList(messages);
  NilList(messages);
}
