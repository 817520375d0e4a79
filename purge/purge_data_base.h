// The mail data base phase of the purge: opening the data base and deleting
// every record older than its retention limit.
//
// The data base is a record-manager file whose records carry the message
// identifier at offset 32 and two dates at 49 and 55; key 0 is the identifier.
// The driver owns the data and key buffers and the file record for the run.
#pragma once

#include <cstdint>

#include "calendar/dates.h"
#include "text/strings.h"

// Opens the mail data base at dataPath. On failure writes the eight usage
// lines to standard output and ends the program with kDataBaseNotOpened.
void OpenMailDataBase(ConstStr dataPath);

// Walks the data base from its first record to its last and deletes every
// record older than its limit: 3 days when its second date is valid, 15
// otherwise. Writes "Deleting " + identifier or "Retaining Record on data base "
// per record.
void PurgeDataBase(const Date& today);

// The one point between the purge and the sweep: makes the purge's deletes
// durable (through the run context) before the sweep deletes any file, so
// that a power cut never leaves a record whose message or attachments the run
// removed. FALSE, with a line on standard error and the store noted as not
// swept, when the record manager could not: the sweep must then not run.
bool MakePurgeDurable();

// Asks the data base for the record whose key 0 is name (Get Equal, through
// the run context, so a dry run answers as its deletes would leave it). Returns
// the record manager's status: 0 found, 4 no such key, anything else a failure.
uint16_t LookUpMessage(ConstStr name);
