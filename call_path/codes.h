// The operation codes and status numbers of the record manager's interface.
//
// These are the numbers every client program of the mail system is written
// against: the operation a call asks for and the status word it gets back.
// Operations 100 above and 200 above a read operation are the same operation
// with a record lock asked for; this record manager grants no locks and serves
// them as the plain operation.
#pragma once

#include <cstdint>
#include <string_view>

namespace recmgr {

constexpr uint16_t kOpOpen = 0;
constexpr uint16_t kOpClose = 1;
constexpr uint16_t kOpInsert = 2;
constexpr uint16_t kOpUpdate = 3;
constexpr uint16_t kOpDelete = 4;
constexpr uint16_t kOpGetEqual = 5;
constexpr uint16_t kOpGetNext = 6;
constexpr uint16_t kOpGetPrevious = 7;
constexpr uint16_t kOpGetGreater = 8;
constexpr uint16_t kOpGetGreaterOrEqual = 9;
constexpr uint16_t kOpGetLess = 10;
constexpr uint16_t kOpGetLessOrEqual = 11;
constexpr uint16_t kOpGetFirst = 12;
constexpr uint16_t kOpGetLast = 13;
constexpr uint16_t kOpCreate = 14;
constexpr uint16_t kOpStat = 15;
constexpr uint16_t kOpStop = 25;
constexpr uint16_t kOpVersion = 26;
constexpr uint16_t kOpReset = 28;
// This record manager's own: the changes answered so far on the file of the
// position block are made durable (on stable storage) before the answer.
constexpr uint16_t kOpSync = 90;

constexpr uint16_t kStatusOk = 0;
constexpr uint16_t kStatusInvalidOperation = 1;
constexpr uint16_t kStatusIoError = 2;
constexpr uint16_t kStatusFileNotOpen = 3;
constexpr uint16_t kStatusKeyNotFound = 4;
constexpr uint16_t kStatusDuplicateKey = 5;
constexpr uint16_t kStatusInvalidKeyNumber = 6;
constexpr uint16_t kStatusDifferentKeyNumber = 7;
constexpr uint16_t kStatusInvalidPositioning = 8;
constexpr uint16_t kStatusEndOfFile = 9;
constexpr uint16_t kStatusKeyNotModifiable = 10;
constexpr uint16_t kStatusInvalidFileName = 11;
constexpr uint16_t kStatusFileNotFound = 12;
constexpr uint16_t kStatusDiskFull = 18;
constexpr uint16_t kStatusRecordManagerInactive = 20;
constexpr uint16_t kStatusKeyBufferTooShort = 21;
constexpr uint16_t kStatusDataBufferLength = 22;
constexpr uint16_t kStatusInvalidKeyCount = 26;
constexpr uint16_t kStatusInvalidKeyPosition = 27;
constexpr uint16_t kStatusInvalidRecordLength = 28;
constexpr uint16_t kStatusInvalidKeyLength = 29;
constexpr uint16_t kStatusNotOurFile = 30;
constexpr uint16_t kStatusAccessDenied = 46;
constexpr uint16_t kStatusFileExists = 59;
constexpr uint16_t kStatusFileInUse = 85;

// What a status means, as an operator's message says it (the table of
// doc/recmgr-protocol.md); "a status this record manager does not give" for
// any other number.
std::string_view StatusMeaning(uint16_t status);

// The operation without its lock bias (105 → 5, 212 → 12).
constexpr uint16_t BaseOp(uint16_t op) {
  return (op >= 100 && op < 300 && op % 100 >= 5 && op % 100 <= 13) ? op % 100 : op;
}

// The record manager's own version: version 1, revision 0, on Linux.
constexpr uint16_t kVersion = 1;
constexpr uint16_t kRevision = 0;
constexpr char kPlatform = 'L';

}  // namespace recmgr
