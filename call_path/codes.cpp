/*
 * Turns a status number into the text an operator's message shows. The lookup walks a constant
 * table of number and text pairs from the top and ends in a fixed sentence, so a caller has
 * something to print for whatever number it passes. The rows are keyed by the constants of
 * codes.h: a renumbered status keeps its text, while a status added there gets the fallback until
 * it has a row here. Nothing is changed at run time, so calls need no order and no lock.
 */
#include "call_path/codes.h"

namespace recmgr {
namespace {

// The text is a view of a string literal, which lives as long as the program, so a row owns
// nothing.
struct Meaning {
  uint16_t status;
  std::string_view text;
};

// The one table of what each status means; doc/recmgr-protocol.md lists the
// same texts.
constexpr Meaning kMeanings[] = {
    {kStatusOk, "done"},
    {kStatusInvalidOperation,
     "the operation is not one this record manager serves, or an unknown open mode"},
    {kStatusIoError,
     "input/output error; from the client link: the server went away during the call (it may "
     "have been done)"},
    {kStatusFileNotOpen, "the position block names no file open on this connection"},
    {kStatusKeyNotFound, "Get Equal: no record has that key value"},
    {kStatusDuplicateKey, "a unique key's value exists already (Insert, Update)"},
    {kStatusInvalidKeyNumber, "the key number is not a key of the file"},
    {kStatusDifferentKeyNumber,
     "Get Next/Previous with a key number other than the current path's"},
    {kStatusInvalidPositioning,
     "no current record (Update, Delete) or no place in the path (Get Next, Get Previous)"},
    {kStatusEndOfFile,
     "end of file: nothing in that direction (Get First/Last on an empty file, Next, Previous, "
     "Greater, Less...)"},
    {kStatusKeyNotModifiable, "Update would change a key that is not modifiable"},
    {kStatusInvalidFileName,
     "Open/Create without a file name; from the link: a drive other than C:"},
    {kStatusFileNotFound, "the file (or its directory) does not exist"},
    {kStatusDiskFull, "the disk is full"},
    {kStatusRecordManagerInactive,
     "from the client link: no record manager answers (no call was made)"},
    {kStatusKeyBufferTooShort, "the key buffer is shorter than the key"},
    {kStatusDataBufferLength,
     "the data buffer is shorter than the record (as much as fits is returned, the record "
     "becomes current), a record of the wrong length for Insert/Update, a Stat or Version buffer "
     "too short, a Create layout cut short"},
    {kStatusInvalidKeyCount, "Create: not 1 to 24 keys, or more than 64 segments"},
    {kStatusInvalidKeyPosition, "Create: a key segment outside the fixed part of the record"},
    {kStatusInvalidRecordLength, "Create: record length 0"},
    {kStatusInvalidKeyLength,
     "Create: a key length of 0, more than 255, an integer not 1/2/4/8 bytes long, an unknown "
     "type, segments of one key with different flags"},
    {kStatusNotOurFile, "the file is not a data file of this record manager"},
    {kStatusAccessDenied,
     "no permission; a change to a file opened read-only; an Open beside a side file that is not "
     "the data file's own"},
    {kStatusFileExists, "Create with key number -1 over an existing file"},
    {kStatusFileInUse,
     "the file is locked by another program (the server answers at once, never waiting for the "
     "lock); Create over a file that is open"},
};

}  // namespace

// The view stays valid for the whole run and is not the caller's to free. Status 85 passes the
// other rows and returns the text of the last one.
std::string_view StatusMeaning(uint16_t status) {
  // The numbers have gaps (12 is followed by 18), so a status cannot index the table. If a status
  // had two rows, the first would win.
  for (const Meaning& m : kMeanings) {
    if (m.status == status) return m.text;
  }
  // Reached for a number without a row, such as 13.
  return "a status this record manager does not give";
}

}  // namespace recmgr
