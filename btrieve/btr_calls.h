// Btrieve calls: the program's whole interface to the resident record manager.
//
// A BtrFile is the record for one open file of the record manager: its 128-byte
// position block (the record manager's between calls, never interpreted
// here), the caller's data and key buffers with their sizes, the data length
// of the last call and the last key number used. BtrStrOp issues an operation
// with a text key, BtrOp one with the key buffer left as it is, and BtrCall
// builds the parameter block and hands it to the record manager through the
// record-manager link (interrupt 7Bh, or the multiplex interrupt 2Fh when the
// multi-user record manager is resident). Statuses go back to the caller
// unchanged; nothing here interprets a record.
//
// The parameter block always says 255 for the key buffer, whatever it holds;
// BtrCall also passes the real sizes of both buffers down, so that the link
// never reads or writes past them.
#pragma once

#include <cstdint>

#include "storage/vstorage.h"
#include "text/strings.h"

constexpr uint16_t kPositionBlockSize = 128;

struct BtrFileRecord {
  uint8_t positionBlock[kPositionBlockSize];
  Address dataBuffer;
  uint16_t dataSize;
  uint16_t dataLength;
  Address keyBuffer;
  uint16_t keySize;
  int16_t lastKey;
};
using BtrFile = BtrFileRecord*;

// The status of a call when no record manager is resident.
constexpr uint16_t RecordManagerInactive = 20;

// Operation codes the program issues.
constexpr int16_t kBtrOpen = 0;
constexpr int16_t kBtrDelete = 4;
constexpr int16_t kBtrGetEqual = 5;
constexpr int16_t kBtrGetNext = 6;
constexpr int16_t kBtrGetFirst = 12;
constexpr int16_t kBtrStop = 25;
constexpr int16_t kBtrVersion = 26;
constexpr int16_t kBtrReset = 28;
// The record manager's own: the file's changes made durable before it answers.
constexpr int16_t kBtrSync = 90;

// Allocates f with DosAlloc (a failure ends the program), zero-filled, and
// stores the buffers (owned by the caller, who keeps them alive while f
// lives) and their sizes; the data length is dataSize, the last key 0.
void BtrCreate(BtrFile& f, Address dataBuffer, uint16_t dataSize, Address keyBuffer,
               uint16_t keySize);
// Releases f; the buffers are untouched.
void BtrDispose(BtrFile& f);

// Operation op with key as the key: the key buffer is zero-filled over its
// size and the characters of key copied to its start (the caller keeps key
// shorter than the buffer). The data length is set to the buffer size first.
// On status 0 the key number becomes the last key number, for every op.
uint16_t BtrStrOp(BtrFile& f, int16_t op, ConstStr key, int16_t keyNumber);
// Operation op with the key buffer as it is. Read operations first set the
// data length to the buffer size; key number -1 means the last key number
// (not for Open and Reset). On status 0 an op outside the no-key class stores
// its key number as the last.
uint16_t BtrOp(BtrFile& f, int16_t op, int16_t keyNumber);
// The raw call. dataCapacity and keyCapacity are what the two buffers really
// hold. dataLength is updated from the record manager's answer; with no record
// manager resident the status is 20 and nothing is called.
uint16_t BtrCall(int16_t op, Address positionBlock, Address dataBuffer, uint16_t& dataLength,
                 Address keyBuffer, int16_t keyNumber, uint16_t dataCapacity, uint16_t keyCapacity);

// The operation classes of BtrOp, the lock biases 100 and 200 included.
bool InReadClass(int16_t op);
bool InNoKeyClass(int16_t op);

// Resets the interface state: no multi-user test made, no process id.
void StartBtrCalls();
// The interface state as at start-up again, for a test that plays a new run.
void ResetBtrInterface();
