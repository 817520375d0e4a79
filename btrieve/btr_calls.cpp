/*
 * Turns an operation on a BtrFile into one parameter block and sends it by one of two routes.
 * BtrStrOp and BtrOp settle the data length and the last key number around the call, and both go
 * through BtrCall. The first BtrCall chooses the route, which stays in file-level state with the
 * process id until ResetBtrInterface clears it.
 */
#include "btrieve/btr_calls.h"

#include <algorithm>
#include <cstring>

#include "platform/dos_process.h"
#include "platform/record_manager_link.h"

namespace {

constexpr uint16_t kInterfaceId = 0x6176;
constexpr uint8_t kKeyLengthByte = 255;
constexpr uint16_t kMultiplexFirstCall = 0xAB01;
constexpr uint16_t kMultiplexNextCall = 0xAB02;
constexpr uint8_t kMultiUserMark = 'M';

// The interface state of the run.
uint16_t processId = 0;
bool testMade = false;
bool multiUser = false;

// Not cleared by ResetBtrInterface, so a second StartBtrCalls leaves the interface state alone.
bool started = false;

bool InRange(int16_t op, int16_t low, int16_t high) { return op >= low && op <= high; }

// The multi-user test, once per run; DOS 2 has no multiplex interrupt.
void TestMultiUser() {
  if (testMade) return;
  testMade = true;
  uint8_t major = 0;
  uint8_t minor = 0;
  platform::DosGetVersion(major, minor);
  if (major >= 3) multiUser = platform::MultiplexRecordManagerTest() == kMultiUserMark;
}

}  // namespace

bool InReadClass(int16_t op) {
  for (int16_t bias : {0, 100, 200}) {
    if (InRange(op, bias + 5, bias + 13) || op == bias + 23 || op == bias + 24) return true;
  }
  return false;
}

bool InNoKeyClass(int16_t op) {
  // 24, 124 and 224 are in the read class too: BtrOp sets their full data length yet keeps the
  // last key.
  return op == 0 || op == 1 || op == 4 || InRange(op, 14, 22) || InRange(op, 24, 30) || op == 124 ||
         op == 224;
}

void BtrCreate(BtrFile& f, Address dataBuffer, uint16_t dataSize, Address keyBuffer,
               uint16_t keySize) {
  Address p = NilAddress();
  DosAlloc(p, sizeof(BtrFileRecord));
  f = static_cast<BtrFile>(p);
  std::memset(f, 0, sizeof(BtrFileRecord));
  f->dataBuffer = dataBuffer;
  f->dataSize = dataSize;
  f->dataLength = dataSize;
  f->keyBuffer = keyBuffer;
  f->keySize = keySize;
  f->lastKey = 0;
}

void BtrDispose(BtrFile& f) {
  Address p = f;
  DosDealloc(p, sizeof(BtrFileRecord));
  f = static_cast<BtrFile>(p);
}

uint16_t BtrStrOp(BtrFile& f, int16_t op, ConstStr key, int16_t keyNumber) {
  f->dataLength = f->dataSize;
  char* buffer = static_cast<char*>(f->keyBuffer);
  // Clearing first keeps the end of a longer earlier key from trailing this one. A key longer than
  // the buffer is cut to keySize and leaves no zero after it.
  std::memset(buffer, 0, f->keySize);
  std::memcpy(buffer, key.data(), std::min<uint16_t>(Length(key), f->keySize));
  uint16_t status = BtrCall(op, f->positionBlock, f->dataBuffer, f->dataLength, f->keyBuffer,
                            keyNumber, f->dataSize, f->keySize);
  if (status == 0) f->lastKey = keyNumber;
  return status;
}

uint16_t BtrOp(BtrFile& f, int16_t op, int16_t keyNumber) {
  if (InReadClass(op)) f->dataLength = f->dataSize;
  // With last key 1, Get Next with -1 goes along key 1; Open and Reset pass -1 on as it is.
  if (keyNumber == -1 && op != kBtrOpen && op != kBtrReset) keyNumber = f->lastKey;
  uint16_t status = BtrCall(op, f->positionBlock, f->dataBuffer, f->dataLength, f->keyBuffer,
                            keyNumber, f->dataSize, f->keySize);
  // A failed search on another key leaves the last key alone, so a following -1 still means the
  // earlier one.
  if (status == 0 && !InNoKeyClass(op)) f->lastKey = keyNumber;
  return status;
}

uint16_t BtrCall(int16_t op, Address positionBlock, Address dataBuffer, uint16_t& dataLength,
                 Address keyBuffer, int16_t keyNumber, uint16_t dataCapacity,
                 uint16_t keyCapacity) {
  TestMultiUser();
  if (!multiUser && !platform::RecordManagerVectorSet()) return RecordManagerInactive;
  platform::RecordManagerBlock block;
  block.data_buffer = dataBuffer;
  block.data_length = dataLength;
  block.data_capacity = dataCapacity;
  block.position_block = static_cast<uint8_t*>(positionBlock);
  block.operation = static_cast<uint16_t>(op);
  block.key_buffer = keyBuffer;
  block.key_length = kKeyLengthByte;
  block.key_capacity = keyCapacity;
  block.key_number = static_cast<uint8_t>(keyNumber);  // -1 travels as 255
  block.status = 0;
  block.interface_id = kInterfaceId;
  if (!multiUser) {
    platform::RecordManagerInterrupt(block);
  } else {
    // The multi-user record manager asks for the call again until it takes it.
    uint16_t bx = 0;
    uint8_t al = 0;
    do {
      // bx carries the id in and out, so each try loads it afresh. While processId is 0 the
      // first-call function is used; the id from the accepted try then serves later calls.
      bx = processId;
      al = platform::MultiplexRecordManagerCall(
          processId == 0 ? kMultiplexFirstCall : kMultiplexNextCall, bx, block);
    } while (al != 0);
    if (processId == 0) processId = bx;
  }
  // Copied back whatever the status, so a failed call can change the caller's length too.
  dataLength = block.data_length;
  return block.status;
}

void StartBtrCalls() {
  if (started) return;
  started = true;
  StartVStorage();
  StartStrings();
  ResetBtrInterface();
}

void ResetBtrInterface() {
  processId = 0;
  testMade = false;
  multiUser = false;
}
