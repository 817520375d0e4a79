#include "tools/ndx_commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "dos/file_handles.h"
#include "errors/keys.h"
#include "errors/report_error.h"
#include "indexed_file/ndx_format.h"
#include "indexed_file/ndx_image.h"
#include "indexed_file/ndx_journal_format.h"
#include "indexed_file/ndx_journal_recovery.h"
#include "indexed_file/ndx_open.h"
#include "indexed_file/ndx_pack.h"
#include "indexed_file/ndx_records.h"
#include "indexed_file/ndx_repair.h"
#include "lists/gen_list.h"
#include "platform/dos_files.h"
#include "platform/share_locks.h"
#include "platform/version.h"
#include "storage/dos_storage.h"
#include "tools/ndx_check.h"
#include "tools/ndx_description.h"

namespace {

constexpr char kUsage[] =
    "usage: ndx info FILE | list FILE | show FILE NAME | check FILE | create FILE DESC |\n"
    "           pack FILE | rebuild FILE | --help | --version\n";

// ---- Start-up -------------------------------------------------------------

// Every failure report so far: a command whose pack reported one did not
// pack, whatever it goes on to say.
unsigned reports = 0;

// Reports go to standard error, and the command goes on.
void ToolReport(std::span<const char> message) {
  ++reports;
  const size_t n = strnlen(message.data(), message.size());
  std::fflush(stdout);
  std::fprintf(stderr, "ndx: %.*s\n", static_cast<int>(n), message.data());
}

// An explanation window, should one open, is continued at once.
uint16_t Continue(const KeySet&) { return 'C'; }

bool damaged = false;
bool repairing = false;
bool rebuilt = false;  // the rebuild of a store found damaged wrote its index
void NoteDamage(NdxFile&) { damaged = true; }
void RepairAndNote(NdxFile& f) {
  damaged = true;
  rebuilt = RepairNdx(f);
}

// How a command uses the store: the reading commands open it for reading
// only, so that nothing they do can change a file.
enum class Use { kRead, kWrite };

// repair: the command writes the store (pack, rebuild), which keeps every
// other program out while it is open; the others open it read-only, sharing
// it with other readers.
void Start(bool repair) {
  StartNdxFile();
  if (repair) StartNdxRepair();
  InitDosStorage();
  OpenMode = repair ? 2 : 0;
  ReportError = ToolReport;
  ReadKey = Continue;
  repairing = repair;
  if (repair) {
    NdxDamaged = RepairAndNote;
  } else {
    NdxDamaged = NoteDamage;
  }
}

// ---- Helpers --------------------------------------------------------------

ConstStr Z(const std::string& s) { return ConstStr(s.c_str(), s.size() + 1); }

// Returns the exit code 1, so that a command can report and return in one statement.
int Fail(const std::string& file, const std::string& why) {
  std::fflush(stdout);
  std::fprintf(stderr, "ndx: %s: %s\n", file.c_str(), why.c_str());
  return 1;
}

// The exit code of a command that found its store held by another program
// for longer than it waits: the store is in use, not damaged.
constexpr int kLockedOut = 3;

int LockedOut(const std::string& file) {
  char waited[32];
  // The wait is counted in milliseconds; %g prints 2500 as 2.5 and 2000 as 2.
  std::snprintf(waited, sizeof waited, "%g", platform::ShareWait().count() / 1000.0);
  Fail(file, "in use by another program; waited " + std::string(waited) + " s, nothing was done");
  // Replaces the 1 that Fail returned.
  return kLockedOut;
}

// A text in quotes, the bytes that do not print as \xHH.
std::string Quote(const char* text, size_t n) {
  std::string out = "\"";
  char hex[8];
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so that a byte such as 0xE9 goes to the hex branch and prints as \xE9, without
    // sign extension. Quotes and backslashes are escaped too, so the output can be read back
    // without doubt.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out + "\"";
}

std::string Quote(const std::string& s) { return Quote(s.data(), s.size()); }

std::string NameOf(const IndexEntry& e) {
  // A name of full length has no terminator in the entry.
  return std::string(e.recName, strnlen(e.recName, kRecNameLength));
}

// Why file cannot be read as a file ("no such file", "is a directory", the
// system's reason); empty when it can.
std::string Unreadable(const std::string& file) {
  std::error_code error;
  // The overload with an error code does not throw; a status that cannot be had falls through to
  // the trial open below.
  const auto type = std::filesystem::status(file, error).type();
  if (type == std::filesystem::file_type::not_found) return "no such file";
  if (type == std::filesystem::file_type::directory) return "is a directory, not a file";
  // Opening is the test for permission, and errno still holds the reason right after it.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::string("cannot be read: ") + std::strerror(errno);
  return "";
}

// Opens file as a store. A file found elsewhere (the program's directory, the
// path) is not the one asked for.
bool Open(const std::string& file, NdxFile& f, int& status, Use use = Use::kWrite) {
  status = 0;
  if (file.size() > kPathLength) {
    status = Fail(file, "the name is longer than 76 characters");
    return false;
  }
  if (const std::string why = Unreadable(file); !why.empty()) {
    status = Fail(file, why);
    return false;
  }
  std::fflush(stdout);
  if (!OpenNdx(f, Z(file), use == Use::kRead ? NdxAccess::kRead : NdxAccess::kUpdate)) {
    status = NdxLockedOut() ? LockedOut(file) : Fail(file, "is not a message store");
    return false;
  }
  const char* found = NdxAddress(f)->path;
  if (std::string(found, strnlen(found, kPathLength)) != file) {
    const std::string elsewhere(found, strnlen(found, kPathLength));
    CloseNdx(f);
    status = Fail(file, "not found (a store of that name is at " + elsewhere + ")");
    return false;
  }
  if (damaged && !repairing) {
    CloseNdx(f);
    status = Fail(file, "the store is damaged; ndx rebuild repairs it");
    return false;
  }
  return true;
}

std::string ElementText(List l, uint16_t n) {
  Address a = nullptr;
  uint16_t size = 0;
  int16_t kind = 0;
  Get(l, n, a, size, kind);
  const auto* t = static_cast<const char*>(a);
  // The text ends at its NUL or, without one, at the size of the element.
  return std::string(t, strnlen(t, size));
}

void PrintStructure(List structure, int depth) {
  const uint16_t count = ListLength(structure);
  // Counts in 32 bits: with 65535 elements a 16-bit counter would wrap to 0 and the loop would not
  // end.
  for (uint32_t i = 1; i <= count; ++i) {
    // A list holds the subfields of the name printed just before it, so it is indented one step
    // further.
    if (ElementKind(structure, static_cast<uint16_t>(i)) == kSubListKind) {
      List child = kNilList;
      GetChildList(structure, static_cast<uint16_t>(i), child);
      PrintStructure(child, depth + 1);
    } else {
      std::printf("%*s%s\n", 2 * depth, "",
                  ElementText(structure, static_cast<uint16_t>(i)).c_str());
    }
  }
}

// The caller has already printed the label and left the line open. A plain value finishes that
// line; a list finishes it with its count and puts its items on lines of their own, calling itself
// for each.
void ShowValue(List l, uint16_t n, int depth) {
  Address a = nullptr;
  uint16_t size = 0;
  int16_t kind = 0;
  Get(l, n, a, size, kind);
  const auto* bytes = static_cast<const char*>(a);
  if (kind == kTextKind) {
    std::printf("%s\n", Quote(bytes, strnlen(bytes, size)).c_str());
    return;
  }
  if (kind == kSubListKind) {
    List child = kNilList;
    GetChildList(l, n, child);
    const uint16_t count = ListLength(child);
    std::printf("list of %u\n", count);
    for (uint32_t j = 1; j <= count; ++j) {
      std::printf("%*s%u: ", 2 * (depth + 1), "", static_cast<unsigned>(j));
      ShowValue(child, static_cast<uint16_t>(j), depth + 1);
    }
    return;
  }
  std::printf("kind %d, %u bytes:", kind, size);
  for (uint16_t i = 0; i < size; ++i) std::printf(" %02X", static_cast<unsigned char>(bytes[i]));
  // A file list item names its file at bytes 13..25.
  if (size == 26) std::printf("  file %s", Quote(bytes + 13, strnlen(bytes + 13, 13)).c_str());
  std::printf("\n");
}

// The values of a record (or of a field with subfields) under the names of
// its structure; values the structure does not name are shown by number.
void ShowFields(List structure, List values, int depth) {
  // Walks the structure and the values in step, though they do not have equal element numbers: a
  // list in the structure has no value of its own. For the names FROM, TO, (list), DATE, the value
  // of DATE is number 3 while its name is element 4. The variable position counts the values.
  const uint16_t count = ListLength(structure);
  const uint16_t held = ListLength(values);
  uint16_t position = 0;
  for (uint32_t i = 1; i <= count; ++i) {
    const auto at = static_cast<uint16_t>(i);
    if (ElementKind(structure, at) == kSubListKind) continue;
    ++position;
    const std::string name = ElementText(structure, at);
    // The list right after a name describes that name's subfields.
    const bool subfields = i < count && ElementKind(structure, at + 1) == kSubListKind;
    if (position > held) {
      std::printf("%*s%s: (not in the record)\n", 2 * depth, "", name.c_str());
    } else if (subfields && ElementKind(values, position) == kSubListKind) {
      std::printf("%*s%s:\n", 2 * depth, "", name.c_str());
      List sub = kNilList, inner = kNilList;
      GetChildList(structure, at + 1, sub);
      GetChildList(values, position, inner);
      ShowFields(sub, inner, depth + 1);
    } else {
      std::printf("%*s%s: ", 2 * depth, "", name.c_str());
      ShowValue(values, position, depth);
    }
  }
  // With three names and five values this prints #4 and #5. The sum is taken in 32 bits, so it
  // cannot wrap.
  for (uint32_t extra = position + 1u; extra <= held; ++extra) {
    std::printf("%*s#%u: ", 2 * depth, "", static_cast<unsigned>(extra));
    ShowValue(values, static_cast<uint16_t>(extra), depth);
  }
}

// The whole of path ("-": standard input); FALSE with why when it cannot be
// read.
bool ReadWhole(const std::string& path, std::string& bytes, std::string& why) {
  if (path == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), {});
    return true;
  }
  // Also clears why, which the last line uses as the sign of success.
  why = Unreadable(path);
  if (!why.empty()) return false;
  std::ifstream in(path, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) why = "cannot be read";
  return why.empty();
}

// ---- Commands -------------------------------------------------------------

int Info(const std::string& file) {
  Start(false);
  NdxFile f = kNilNdx;
  int status = 0;
  if (!Open(file, f, status, Use::kRead)) return status;
  int32_t size = 0, waste = 0;
  uint16_t percent = 0, live = 0, deleted = 0;
  NdxInfo(f, size, waste, percent, live, deleted);
  std::string head, ignored;
  // The state flag is taken from the bytes of the file itself. A failure to read is not reported
  // separately, as the store has just been opened.
  ReadWhole(file, head, ignored);
  std::printf("store      %s\n", file.c_str());
  std::printf("flag       %s\n", Quote(head.substr(kStateFlagOffset, 1)).c_str());
  std::printf("records    %u live, %u deleted\n", live, deleted);
  std::printf("index at   %d\n", NdxAddress(f)->indexOffset);
  std::printf("size       %d bytes\n", size);
  std::printf("waste      %d bytes\n", waste);
  std::printf("in use     %u%%\n", percent);
  std::printf("structure\n");
  PrintStructure(NdxAddress(f)->structure, 1);
  CloseNdx(f);
  return 0;
}

int ListEntries(const std::string& file) {
  Start(false);
  NdxFile f = kNilNdx;
  int status = 0;
  if (!Open(file, f, status, Use::kRead)) return status;
  const List index = NdxAddress(f)->index;
  const uint16_t n = ListLength(index);
  std::printf("entry  name                       offset  length  capacity\n");
  for (uint32_t i = 1; i <= n; ++i) {
    IndexEntry e{};
    int16_t kind = 0;
    // Copies the entry out of the index, at most sizeof e bytes.
    GetElmt(index, static_cast<uint16_t>(i), &e, sizeof e, kind);
    std::printf("%5u  %-22s %10d  %6u  %8u\n", static_cast<unsigned>(i), Quote(NameOf(e)).c_str(),
                e.offset, e.length, e.capacity);
  }
  CloseNdx(f);
  return 0;
}

int Show(const std::string& file, const std::string& name) {
  Start(false);
  NdxFile f = kNilNdx;
  int status = 0;
  if (!Open(file, f, status, Use::kRead)) return status;
  char stored[kRecNameBuffer] = {};
  std::strncpy(stored, name.c_str(), kRecNameLength);
  int32_t offset = 0;
  uint16_t length = 0, capacity = 0;
  // The order matters: a name that is too long was cut for stored, and the cut form could match
  // another record, so its length is tested first. ReadRecord comes last and leaves the record in
  // currentRecord, which ShowFields prints.
  if (name.size() > kRecNameLength || !FindRecord(f, stored, offset, length, capacity) ||
      !ReadRecord(f, Z(name))) {
    CloseNdx(f);
    return Fail(file, "no record " + Quote(name));
  }
  std::printf("record %s at %d, length %u, slot %u\n", Quote(name).c_str(), offset, length,
              capacity);
  ShowFields(NdxAddress(f)->structure, NdxAddress(f)->currentRecord, 0);
  CloseNdx(f);
  return 0;
}

// What lies at the name of the store's journal, as a line of check; "" when
// nothing of the store's does.
std::string JournalLine(const std::string& file) {
  uint16_t handle = 0;
  // The store is opened here just for the search for its journal. If that fails there is no line
  // about a journal; Check has reported an unreadable file before.
  if (file.size() > kPathLength || OpenFile(handle, Z(file)) != 0) return "";
  char journal[kJournalNameSize] = "";
  const PackJournal found = FindPackJournal(handle, Z(file), journal);
  // The handle is no longer needed: the name of the journal is in the local array.
  CloseFile(handle);
  if (found == PackJournal::kWaiting) {
    // Check recognises this case by its first words, "a pack was cut short", so the two places
    // must be changed together.
    return std::string("a pack was cut short: its journal ") + journal +
           " is waiting; the next ndx pack or boxsweep run finishes it";
  }
  if (found == PackJournal::kDone) {
    return std::string("the journal ") + journal +
           " of a pack that is over is left; the next ndx pack or boxsweep run deletes it";
  }
  return "";
}

int Check(const std::string& file) {
  // Read under a shared lock, so that a pack or rebuild is not seen half-way.
  uint16_t held = 0;
  // Only a sharing violation ends the command here. Any other failure is left to ReadWhole, which
  // finds the reason in words.
  const uint16_t status = platform::DosOpen(file.c_str(), platform::kDenyWrite, held);
  if (status == platform::kSharingViolation) return LockedOut(file);
  std::string bytes, why;
  const bool read = ReadWhole(file, bytes, why);
  // Held until the whole file is in memory, and closed only if it was opened.
  if (status == 0) platform::DosClose(held);
  if (!read) return Fail(file, why);
  Start(false);
  NdxCheckResult r = CheckNdxBytes(bytes);
  const std::string journal = JournalLine(file);
  if (!journal.empty()) {
    // A store whose pack waits is not what its index says until it is done.
    if (journal.rfind("a pack was cut short", 0) == 0) {
      // Put in front, because an unfinished pack may be the cause of the problems after it. It
      // also makes the exit code 1, while the journal of a finished pack is just a note.
      r.problems.insert(r.problems.begin(), journal);
    } else {
      std::printf("%s: %s\n", file.c_str(), journal.c_str());
    }
  }
  for (const std::string& p : r.problems) std::printf("%s: %s\n", file.c_str(), p.c_str());
  if (!r.problems.empty()) {
    const size_t n = r.problems.size();
    std::printf("%s: not consistent (%zu problem%s)\n", file.c_str(), n, n == 1 ? "" : "s");
    return 1;
  }
  std::printf("%s: consistent, %u records, %u deleted\n", file.c_str(), r.live, r.deleted);
  return 0;
}

int Create(const std::string& file, const std::string& desc) {
  // An early answer that saves the work; the one that counts comes from DosCreateNew, as the file
  // may appear in between.
  if (std::filesystem::exists(file)) return Fail(file, "exists already; not overwritten");
  std::string text, why;
  if (!ReadWhole(desc, text, why)) return Fail(desc, why);
  NdxImage image;
  std::string error, bytes;
  if (!ParseNdxDescription(text, image, error)) {
    std::fprintf(stderr, "ndx: %s:%s\n", desc == "-" ? "<stdin>" : desc.c_str(), error.c_str());
    return 1;
  }
  std::vector<NdxImageEntry> entries;
  // Up to here nothing is on disk, so a faulty description leaves no file behind.
  if (!BuildNdxImage(image, bytes, error, &entries)) return Fail(desc, error);
  // Made new and locked before its first byte, so that no reader opens it
  // half-written and no second create writes over it.
  uint16_t h = 0;
  const uint16_t made = platform::DosCreateNew(file.c_str(), h);
  if (made == platform::kFileExists) return Fail(file, "exists already; not overwritten");
  if (made != 0) return Fail(file, "cannot be written");
  // Without the lock no byte is written and the command fails.
  bool written = platform::TakeShareLock(h, platform::kDenyAll) == 0;
  for (size_t at = 0; written && at < bytes.size();) {
    // DosWrite counts in 16 bits, so the bytes go out in pieces: 70000 become 32768, 32768 and
    // 4464.
    const auto n = static_cast<uint16_t>(std::min<size_t>(bytes.size() - at, 32768));
    uint16_t done = 0;
    // A short write counts as a failure and ends the loop.
    written = platform::DosWrite(h, bytes.data() + at, n, done) == 0 && done == n;
    at += n;
  }
  // The close stands first in the condition, so it also happens after a failed write, and its own
  // error counts.
  if (platform::DosClose(h) != 0 || !written) return Fail(file, "cannot be written");
  std::printf("%s: created, %zu entries, %zu bytes\n", file.c_str(), entries.size(), bytes.size());
  return 0;
}

int Pack(const std::string& file) {
  Start(true);
  NdxFile f = kNilNdx;
  int status = 0;
  std::error_code ignored;
  const auto before = std::filesystem::file_size(file, ignored);
  if (!Open(file, f, status)) return status;
  if (damaged && !rebuilt) {
    CloseNdx(f);
    return Fail(file, "not packed: its index could not be rebuilt");
  }
  // A pack that refused (its journal's name taken, no room for its journal)
  // or failed has said why: that is all it says, and the command failed.
  const unsigned before_pack = reports;
  PackNdx(f);
  CloseNdx(f);
  if (reports != before_pack) return 1;
  const auto after = std::filesystem::file_size(file, ignored);
  std::printf("%s: packed, %ju bytes before, %ju after\n", file.c_str(),
              static_cast<uintmax_t>(before), static_cast<uintmax_t>(after));
  return 0;
}

int Rebuild(const std::string& file) {
  Start(true);
  NdxFile f = kNilNdx;
  int status = 0;
  if (!Open(file, f, status)) return status;
  std::fflush(stdout);
  if (!damaged) rebuilt = RebuildNdx(f);  // a damaged store was rebuilt while it opened
  const uint16_t entries = ListLength(NdxAddress(f)->index);
  CloseNdx(f);
  if (!rebuilt) return Fail(file, "not rebuilt: no index was written");
  std::printf("%s: rebuilt, %u entries\n", file.c_str(), entries);
  return 0;
}

}  // namespace

int RunNdx(int argc, const char* const* argv) {
  // A missing argument becomes an empty string, which matches no command.
  const std::string command = argc > 1 ? argv[1] : "";
  const std::string file = argc > 2 ? argv[2] : "";
  if (argc == 2 && (command == "--help" || command == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && command == "--version") {
    std::printf("ndx %s\n", kBoxSweepVersion);
    return 0;
  }
  // The number of arguments must fit the command: "ndx show FILE" without a name matches nothing
  // here and ends in the usage text with exit code 2. That text goes to standard error, while
  // --help prints it on standard output.
  if (argc == 3) {
    if (command == "info") return Info(file);
    if (command == "list") return ListEntries(file);
    if (command == "check") return Check(file);
    if (command == "pack") return Pack(file);
    if (command == "rebuild") return Rebuild(file);
  }
  if (argc == 4) {
    if (command == "show") return Show(file, argv[3]);
    if (command == "create") return Create(file, argv[3]);
  }
  std::fputs(kUsage, stderr);
  return 2;
}
