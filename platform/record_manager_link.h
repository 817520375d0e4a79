// The record-manager link: what interrupts 7Bh and 2Fh are for the record
// manager's calls on this machine.
//
// Under DOS a program reaches the resident record manager through interrupt
// 7Bh with a 28-byte parameter block, or through the multiplex interrupt 2Fh
// when the multi-user form is resident. Here the record manager is the recmgr
// server behind a Unix-domain socket: "the 7Bh vector points to a record
// manager" means that the socket of RECMGR_SOCKET (or the default path) exists
// and the server on it answers the interface identifier; the multiplex calls
// AB00h, AB01h and AB02h go to the server of RECMGR_SHARED_SOCKET. One
// connection per server is kept for the whole run; its calls travel through
// the shared region when the server offers one (call_path/client_channel.h).
// A Stop that the server took returns only once the server has let go of its
// files and its socket path (a bounded wait), so that a program started next
// finds the way clear.
//
// The DOS parameter block always says 255 for the key buffer, but the
// program's key buffers hold 61 bytes. The block here therefore carries the
// real capacities of both buffers as well: the link sends no byte beyond them
// and cuts what the server sends back to them. File names of Open and Create
// travel as DOS names in the key buffer; the link resolves them to host paths
// (without regard to case, Create allowing a new last component) and sends the
// caller's current directory with them.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// What the 28-byte parameter block carries, plus the real capacities of the
// data and key buffers. The buffers and the 128-byte position block belong to
// the caller; the link reads at most data_capacity and key_capacity bytes of
// them and writes no more than that.
struct RecordManagerBlock {
  void* data_buffer = nullptr;
  uint16_t data_length = 0;
  uint16_t data_capacity = 0;
  uint8_t* position_block = nullptr;
  uint16_t operation = 0;
  void* key_buffer = nullptr;
  uint8_t key_length = 255;  // as DOS programs set it, whatever the buffer holds
  uint16_t key_capacity = 0;
  uint8_t key_number = 0;  // low byte of the signed key number
  uint16_t status = 0;
  uint16_t interface_id = 0x6176;
};

// Interrupt 21h AX = 357Bh and the test of its offset: TRUE when a record
// manager answers on the single-user socket.
bool RecordManagerVectorSet();

// Interrupt 7Bh with DS:DX at block. Sets block.status (20 when no server
// took the call, 2 when the server went away during it; otherwise the
// server's), and on an answer the data length, the position block and the
// bytes the server returned into the buffers.
void RecordManagerInterrupt(RecordManagerBlock& block);

// Interrupt 2Fh with AX = AB00h: the AL it returns ("M" when a multi-user
// record manager answers, otherwise 0).
uint8_t MultiplexRecordManagerTest();

// Interrupt 2Fh with AX = AB01h (bx not read) or AB02h (bx the process id)
// and DS:DX at block. Returns AL (0: the call was taken) and sets bx to the
// process id the server returned. When no multi-user server answers, status 20
// and AL 0.
uint8_t MultiplexRecordManagerCall(uint16_t ax, uint16_t& bx, RecordManagerBlock& block);

// After an Open of dos_name that the record manager refused with 46: the
// file beside that data file which it would not read back (a redo log, WAL or
// journal of another user, a link, the log of another file; the rule of
// call_path/side_files.h), as a host path, and why. FALSE when there is none:
// the refusal had another cause.
bool RefusedSideFile(const char* dos_name, std::string& file, std::string& why);

// After an Open of dos_name that the record manager answered with 85: TRUE,
// with the data file's host path and the process id of the record manager
// that holds it, when another record manager serves that file (it holds the
// file's serving lock; doc/recmgr-files.md). FALSE when none does: the file
// was locked otherwise.
bool DataFileServedElsewhere(const char* dos_name, std::string& file, long& server);

// Closes the link's connections (their servers close the files opened
// through them).
void ResetRecordManagerLink();

}  // namespace platform
