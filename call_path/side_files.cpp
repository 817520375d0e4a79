/*
 * Decides whether the files found beside a data file may be read back, and builds and checks the
 * header that ties a redo log to its data file. ForeignSideFile takes the data file's identity
 * with stat, then has ForeignBeside test each suffix, first by status and, for the redo log, by
 * header. True from either means a side file was refused, with its path and the reason filled in.
 */
#include "call_path/side_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "call_path/bytes.h"

namespace recmgr {

DataFileOwner OwnerOf(const struct stat& data_file) {
  return DataFileOwner{
      static_cast<uint64_t>(data_file.st_dev), static_cast<uint64_t>(data_file.st_ino),
      static_cast<uint32_t>(data_file.st_uid), static_cast<uint32_t>(data_file.st_gid)};
}

void EncodeRedoHeader(const DataFileOwner& owner, std::string& out) {
  uint8_t identity[16];
  PutU64(identity, owner.device);
  PutU64(identity + 8, owner.inode);
  // The device lands at offset 14 and the inode at 22, 30 bytes in all, where RedoHeaderFits reads
  // them.
  out.append(kRedoMagic, kRedoMagicLength);
  out.append(reinterpret_cast<const char*>(identity), sizeof identity);
}

size_t RedoHeaderLength(std::span<const uint8_t> bytes) {
  if (bytes.size() < kRedoMagicLength) return 0;
  if (std::memcmp(bytes.data(), kRedoMagicV1, kRedoMagicLength) == 0) return kRedoHeaderV1;
  // The full 30 bytes must be there: a second-version magic cut off at 20 bytes gives 0, so
  // RedoHeaderFits never reads past the end.
  if (bytes.size() >= kRedoHeader && std::memcmp(bytes.data(), kRedoMagic, kRedoMagicLength) == 0)
    return kRedoHeader;
  return 0;
}

bool RedoHeaderFits(std::span<const uint8_t> bytes, const DataFileOwner& owner) {
  const size_t length = RedoHeaderLength(bytes);
  if (length == kRedoHeaderV1) return true;
  return length == kRedoHeader && GetU64(bytes.data() + kRedoMagicLength) == owner.device &&
         GetU64(bytes.data() + kRedoMagicLength + 8) == owner.inode;
}

bool MayReadBeside(const struct stat& st, const DataFileOwner& owner, std::string& why) {
  // This can only match a status taken with lstat; stat would describe the link's target.
  if (S_ISLNK(st.st_mode)) {
    why = "is a symbolic link";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "is not a plain file";
    return false;
  }
  if (st.st_nlink != 1) {
    why = "has another name (a hard link)";
    return false;
  }
  if (st.st_uid != owner.uid && st.st_uid != geteuid()) {
    why = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return false;
  }
  return true;
}

namespace {

bool ForeignBeside(const std::string& data_path, const DataFileOwner& owner, std::string& file,
                   std::string& why) {
  for (const char* suffix : kSideFileSuffixes) {
    file = data_path + suffix;
    struct stat st;
    if (lstat(file.c_str(), &st) != 0) continue;
    if (!MayReadBeside(st, owner, why)) return true;
    if (std::strcmp(suffix, "-redo") != 0) continue;
    // A log of another data file (one this file was restored over, or one
    // copied here) is not this file's.
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    uint8_t head[kRedoHeader];
    const ssize_t n = pread(fd, head, sizeof head, 0);
    close(fd);
    const std::span<const uint8_t> bytes(head, n > 0 ? static_cast<size_t>(n) : 0);
    // An empty, unreadable or unrecognised log has header length 0 and is not reported here; only
    // a complete header naming another device or inode is.
    if (RedoHeaderLength(bytes) != 0 && !RedoHeaderFits(bytes, owner)) {
      why = "is the redo log of another file";
      return true;
    }
  }
  // The loop leaves the last path tried in file, so it is emptied when nothing was refused.
  file.clear();
  return false;
}

}  // namespace

bool ForeignSideFile(const std::string& data_path, std::string& file, std::string& why) {
  struct stat data;
  // stat follows links, so both passes below compare against the owner of the target.
  if (stat(data_path.c_str(), &data) != 0) return false;
  const DataFileOwner owner = OwnerOf(data);
  if (ForeignBeside(data_path, owner, file, why)) return true;
  // SQLite keeps its WAL and journal beside the file a link leads to.
  char* real = realpath(data_path.c_str(), nullptr);
  const std::string resolved = real != nullptr ? real : "";
  std::free(real);
  return !resolved.empty() && resolved != data_path && ForeignBeside(resolved, owner, file, why);
}

}  // namespace recmgr
