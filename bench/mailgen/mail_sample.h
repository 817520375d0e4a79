// A generated mail directory: the inputs from which the demo and the benchmarks
// build a mail data base and a message store, the attachment files, and what a
// purge on the given day must leave behind.
//
// The data base records carry a 5-character identifier and dates spread around
// today: some past their limit and some not, under the 15-day limit (no second
// date, or one that is not a date) and under the 3-day limit (a valid second
// date), a few dated ahead of today and a few undated. The store's messages are
// named after records that stay, records that go and identifiers the data base
// never had; among them lie deleted slots and slots with free space behind
// their record, so that packing has work. Everything follows from the seed.
#pragma once

#include <cstdint>
#include <string>

namespace mailgen {

struct Day {
  int year = 2024;
  unsigned month = 6;
  unsigned day = 20;
};

struct SampleOptions {
  uint32_t records = 300;     // data base records
  uint32_t slots = 60;        // store record slots, deleted ones included; at most 65535
  double staleShare = 0.5;    // share of data base records past their limit
  double deletedShare = 0.1;  // share of store slots that hold a deleted record
  uint32_t bodyBytes = 200;   // the BODY text of every message
  bool nameOrder = false;     // records in the store's record area in name order
  bool attachments = true;    // write the attachment files (else all count as missing)
  uint32_t seed = 1;
  Day today;  // the day the purge runs; years 1901 to 2049
};

// What was written, counted.
struct SampleSummary {
  uint32_t records = 0, staleLong = 0, staleShort = 0, undated = 0, ahead = 0;
  uint32_t messagesKept = 0, messagesStale = 0, messagesAbsent = 0, deletedSlots = 0, slack = 0;
  uint32_t filesKept = 0, filesGone = 0, filesMissing = 0;
  uint32_t Stale() const { return staleLong + staleShort + undated; }
};

// Writes into dir (which must exist):
//   mail.desc       the data base's description for `recmgr create`
//   mail.seq        its records in the sequential form for `recmgr load`
//   store.desc      the message store's description for `ndx create`
//   kept-ids.txt    the identifiers that stay, in key order, one a line
//   kept-files.txt  the attachment files that stay, sorted, one a line
//   gone-files.txt  the attachment files the purge deletes, sorted
//   mail/           the mail directory: the attachment files and one file that
//                   belongs to no message
// FALSE with error set when the options cannot be met or a file cannot be
// written.
bool WriteMailSample(const SampleOptions& options, const std::string& dir, SampleSummary& summary,
                     std::string& error);

// One line of text for summary.
std::string DescribeSample(const SampleSummary& summary);

// Reads a day "YYYY-MM-DD" (years 1901 to 2049); FALSE when text is not one.
bool ParseDay(const std::string& text, Day& day);

// Lists the mail records of a sequential file on standard output, one a line:
// identifier, age date, second date ("-" when not set). FALSE with error set
// when the file cannot be read or is not in the sequential form. "-" reads
// standard input.
bool ListMailRecords(const std::string& seqFile, std::string& error);

}  // namespace mailgen
