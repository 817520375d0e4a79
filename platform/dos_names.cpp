#include "platform/dos_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Join(const std::string& dir, const std::string& name) {
  return (dir == "/" ? "/" : dir + "/") + name;
}

// The names of a directory read for case-insensitive matches, shared by the
// look-ups of ResolveDosName and by DosDirectory (DirectoryListing). A
// directory is read once and again only when its modification time shows a
// change: a mail directory of tens of thousands of attachments is then read
// once for the data base's side files and the sweep's first miss together.
// What the listing names is checked with one lstat before it is believed,
// so that an entry removed since is passed over for the next that matches.
//
// A directory's time moves in steps of the clock the kernel stamps it with
// (the coarse real-time clock): a change made within the step of the one
// before it leaves the time as it was. A listing is trusted again only when
// the directory's time was before the step in which the reading began, so
// that every later change moves the time.
//
// A large directory whose listing is not current is not read for a name of
// few letters: its spellings are asked for instead (FirstSpelling). That is
// the look-up of a pack's journal (a name normally missing) beside a store
// of tens of thousands of attachments, at its opening and right after the
// sweep deleted thousands of them: it then costs a few hundred stats instead
// of a listing, and sees the directory as it is at the call, as a listing
// read then would, so that a file of another case in the way of the journal
// is found however recently another program made it.
struct DirectoryNames {
  dev_t device;
  ino_t inode;
  timespec mtime;
  bool settled;  // the time was before the reading began: a later change moves it
  std::shared_ptr<const DosListing> listing;
};

std::unordered_map<std::string, DirectoryNames>& DirectoryCache() {
  static auto* cache = new std::unordered_map<std::string, DirectoryNames>;
  return *cache;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

timespec CoarseNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

// The listing of dir as last read, when st (a stat of it now) shows the same
// directory unchanged since; nullptr otherwise.
std::shared_ptr<const DosListing> CurrentListing(const std::string& dir, const struct stat& st) {
  auto& cache = DirectoryCache();
  auto it = cache.find(dir);
  if (it == cache.end()) return nullptr;
  const DirectoryNames& n = it->second;
  if (!n.settled || n.device != st.st_dev || n.inode != st.st_ino ||
      !SameTime(n.mtime, st.st_mtim)) {
    return nullptr;
  }
  return n.listing;
}

// Reads dir anew (through dirfd when it is open, else by its path) and keeps
// the listing for the look-ups after; empty when it cannot be read.
std::shared_ptr<const DosListing> ReadListing(const std::string& dir, int dirfd) {
  auto listing = std::make_shared<DosListing>();
  const timespec began = CoarseNow();
  const int fd = dirfd >= 0 ? openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                            : open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return listing;
  struct stat st;
  DIR* d = fstat(fd, &st) == 0 ? fdopendir(fd) : nullptr;
  if (d == nullptr) {
    close(fd);
    return listing;
  }
  while (const dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string folded = FoldedDosName(name);
    listing->emplace_back(std::move(folded), std::move(name));
  }
  closedir(d);
  std::sort(listing->begin(), listing->end());
  auto& cache = DirectoryCache();
  // Only a few directories are ever searched; a bound keeps a long run small.
  if (cache.size() >= 16 && cache.count(dir) == 0) cache.clear();
  cache[dir] = DirectoryNames{st.st_dev, st.st_ino, st.st_mtim, Before(st.st_mtim, began), listing};
  return listing;
}

// The first entry of listing that folds to name's folded form, is not name
// itself (known to be missing) and still exists in dir. Empty when none.
std::string FirstListed(const std::string& dir, const DosListing& listing,
                        const std::string& name) {
  const std::string folded = FoldedDosName(name);
  auto it = std::lower_bound(listing.begin(), listing.end(), folded,
                             [](const std::pair<std::string, std::string>& e,
                                const std::string& f) { return e.first < f; });
  for (; it != listing.end() && it->first == folded; ++it) {
    if (it->second == name) continue;
    std::string found = Join(dir, it->second);
    if (Exists(found)) return found;
  }
  return "";
}

// A name has as many spellings DOS takes for it as its letters a..z and A..Z
// give: two for each. Asking the directory for each of a few costs less than
// reading a large one, and answers for the directory as it is at the call.
// A spelling is worth asking for while it costs no more than reading this
// many bytes of the directory's size (a stat of a missing name takes about
// as long as reading two or three entries of a listing). A name of more
// letters is left to the listing, which the look-ups after it share while
// the directory stays as it was (the side files of a data base, one after
// the other).
constexpr off_t kListedBytesPerSpelling = 64;
constexpr unsigned kMostSpelledLetters = 10;

bool FewSpellings(const std::string& name, const struct stat& dir) {
  unsigned letters = 0;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ++letters;
  }
  return letters <= kMostSpelledLetters &&
         (off_t{1} << letters) * kListedBytesPerSpelling <= dir.st_size;
}

// The first spelling of name, in the order of their bytes (upper case before
// lower at each letter), that exists in dir: the entry a listing read now
// would make the winner. Empty when none does.
std::string FirstSpelling(const std::string& dir, const std::string& name) {
  const std::string exact = Join(dir, name);  // known to be missing
  std::vector<size_t> letters;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letters.push_back(i);
  }
  std::string spelling = FoldedDosName(name);
  const std::string base = Join(dir, "");
  const size_t at = base.size();
  std::string path = base + spelling;
  const uint32_t count = uint32_t{1} << letters.size();
  for (uint32_t m = 0; m < count; ++m) {
    // The first letter is the highest bit, so that the spellings come in
    // the order of their bytes.
    for (size_t j = 0; j < letters.size(); ++j) {
      const bool lower = (m >> (letters.size() - 1 - j)) & 1;
      const char upper = spelling[letters[j]];
      path[at + letters[j]] = lower ? static_cast<char>(upper - 'A' + 'a') : upper;
    }
    if (path != exact && Exists(path)) return path;
  }
  return "";
}

// The entry of dir that matches name: the exact name when it exists, otherwise
// the first entry by its bytes whose name is equal without regard to case
// (a..z only, as DOS folds). Empty when none matches.
std::string MatchEntry(const std::string& dir, const std::string& name) {
  std::string exact = Join(dir, name);
  if (Exists(exact)) return exact;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return "";
  std::shared_ptr<const DosListing> listing = CurrentListing(dir, st);
  if (listing == nullptr && FewSpellings(name, st)) return FirstSpelling(dir, name);
  if (listing == nullptr) listing = ReadListing(dir, -1);
  return FirstListed(dir, *listing, name);
}

}  // namespace

std::string FoldedDosName(const std::string& name) {
  std::string f = name;
  for (char& c : f)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return f;
}

bool HostCurrentDirectory(std::string& path) {
  std::vector<char> buf(4096);
  if (getcwd(buf.data(), buf.size()) == nullptr) return false;
  path = buf.data();
  return true;
}

uint16_t ResolveDosName(const std::string& dos_name, NameUse use, std::string& host_path) {
  std::string name = dos_name;
  if (name.empty()) return 2;
  if (name.size() >= 2 && name[1] == ':') {
    char drive = name[0];
    if (drive != 'C' && drive != 'c') return 15;
    name.erase(0, 2);
  }
  std::vector<std::string> parts;
  std::string part;
  for (char c : name) {
    if (c == '\\' || c == '/') {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  parts.push_back(part);

  std::string path;
  size_t first = 0;
  if (!name.empty() && (name[0] == '\\' || name[0] == '/')) {
    path = "/";
    first = 1;  // the empty component before the leading separator
  } else if (!HostCurrentDirectory(path)) {
    return 3;  // the current directory is gone
  }
  for (size_t i = first; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    bool last = i + 1 == parts.size();
    if (p.empty()) {
      if (last) return 2;  // "DIR\" names no file
      continue;            // doubled separator
    }
    if (p == ".") continue;
    if (p == "..") {
      size_t slash = path.find_last_of('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
      continue;
    }
    if (!IsDirectory(path)) return 3;
    std::string next = MatchEntry(path, p);
    if (next.empty()) {
      if (!last) return 3;
      if (use == NameUse::kCreate) {
        path = Join(path, p);
        break;
      }
      return 2;
    }
    path = next;
  }
  host_path = path;
  return 0;
}

bool CurrentDosDirectory(std::string& dos) {
  std::string cwd;
  if (!HostCurrentDirectory(cwd)) return false;
  dos.clear();
  for (size_t i = 1; i < cwd.size(); ++i) dos.push_back(cwd[i] == '/' ? '\\' : cwd[i]);
  return true;
}

std::string CurrentDosDirectory() {
  std::string dos;
  CurrentDosDirectory(dos);
  return dos;
}

void ForgetDosEntry(const std::string& host_path) {
  size_t slash = host_path.find_last_of('/');
  if (slash == std::string::npos) return;
  std::string dir = slash == 0 ? "/" : host_path.substr(0, slash);
  auto& cache = DirectoryCache();
  auto it = cache.find(dir);
  if (it == cache.end()) return;
  // The listing still names the entry, which a look-up passes over; the
  // directory's new time is the deletion's, unless another change came in the
  // same step of the clock.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || st.st_dev != it->second.device ||
      st.st_ino != it->second.inode) {
    cache.erase(it);
    return;
  }
  it->second.mtime = st.st_mtim;
  it->second.settled = it->second.settled && Before(st.st_mtim, CoarseNow());
}

std::shared_ptr<const DosListing> DirectoryListing(const std::string& dir, int dirfd) {
  struct stat st;
  if (fstat(dirfd, &st) == 0) {
    if (auto listing = CurrentListing(dir, st)) return listing;
  }
  return ReadListing(dir, dirfd);
}

}  // namespace platform
