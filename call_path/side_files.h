// The files a record manager keeps beside a data file, and whether one of
// them may be read back.
//
// What lies beside a data file is replayed into it when the file is opened:
// the record manager's redo log (FILE-redo) and SQLite's WAL, its index and a
// rollback journal (FILE-wal, FILE-shm, FILE-journal). Whoever may create files
// in the data file's directory (a group-writable or sticky mail directory) can
// put a file at one of those names; read back, it would delete kept records or
// insert forged ones. So a side file is read only when it is a plain file of one
// name (no symbolic link, no second hard link) that belongs to the data file's
// owner or to the user the program runs as (who made it there); a redo log must
// also name its data file by device and inode. The engine refuses to open a
// data file beside any other, and a client that got the refusal names the file
// with the same rule. Both sides of the call path use it, so it lives here.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace recmgr {

// The names beside a data file, in the order they are looked at.
inline constexpr const char* kSideFileSuffixes[] = {"-redo", "-wal", "-shm", "-journal"};

// Who a data file belongs to, and which file it is.
struct DataFileOwner {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};
DataFileOwner OwnerOf(const struct stat& data_file);

// The redo log's header: the bytes `recmgr redo 2` and LF, then the device
// and the i-node of its data file (8 bytes each, little-endian). A log of the
// first version has only `recmgr redo 1` and LF.
inline constexpr char kRedoMagic[] = "recmgr redo 2\n";
inline constexpr char kRedoMagicV1[] = "recmgr redo 1\n";
inline constexpr size_t kRedoMagicLength = sizeof kRedoMagic - 1;
inline constexpr size_t kRedoHeader = kRedoMagicLength + 16;
inline constexpr size_t kRedoHeaderV1 = kRedoMagicLength;

// The header of a log of owner's data file, appended to out.
void EncodeRedoHeader(const DataFileOwner& owner, std::string& out);
// The length of the header bytes begin with (kRedoHeader, kRedoHeaderV1), or
// 0 when they do not begin with one.
size_t RedoHeaderLength(std::span<const uint8_t> bytes);
// TRUE when bytes begin with a header that names owner's data file, or with a
// header of the first version, which names none.
bool RedoHeaderFits(std::span<const uint8_t> bytes, const DataFileOwner& owner);

// Whether a side file with the status st may be read beside owner's data
// file; why says what is wrong with it when not.
bool MayReadBeside(const struct stat& st, const DataFileOwner& owner, std::string& why);

// Looks at every side file of the data file at data_path. FALSE when one
// exists that may not be read: its path in file, the reason in why. A redo
// log's header is read too (at most its first bytes).
bool ForeignSideFile(const std::string& data_path, std::string& file, std::string& why);

}  // namespace recmgr
