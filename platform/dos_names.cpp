#include "platform/dos_names.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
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

// The names of a directory read for a case-insensitive match: folded name →
// the entry that wins. A mail directory holds tens of thousands of attachment
// files, and the sweep asks for many that are already gone, so the directory is
// read once and again only when its modification time shows another change
// than the program's own deletions (ForgetDosEntry keeps the table current).
struct NameMatch {
  std::string winner;
  uint32_t count;  // entries with this folded name
};
struct DirectoryNames {
  timespec mtime;
  std::unordered_map<std::string, NameMatch> folded;
};

std::unordered_map<std::string, DirectoryNames>& DirectoryCache() {
  static auto* cache = new std::unordered_map<std::string, DirectoryNames>;
  return *cache;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The directory's table, read anew when it changed; nullptr when it cannot be
// read.
const DirectoryNames* NamesOf(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return nullptr;
  auto& cache = DirectoryCache();
  auto it = cache.find(dir);
  if (it != cache.end() && SameTime(it->second.mtime, st.st_mtim)) return &it->second;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return nullptr;
  // Only a few directories are ever searched; a bound keeps a long run small.
  if (cache.size() >= 16 && it == cache.end()) cache.clear();
  DirectoryNames& names = cache[dir];
  names.mtime = st.st_mtim;
  names.folded.clear();
  while (dirent* e = readdir(d)) {
    // When several entries match, the one that sorts first by its bytes wins,
    // so that the choice does not depend on the directory's order.
    auto [slot, added] =
        names.folded.try_emplace(FoldedDosName(e->d_name), NameMatch{e->d_name, 0});
    if (slot->second.winner > e->d_name) slot->second.winner = e->d_name;
    ++slot->second.count;
  }
  closedir(d);
  return &names;
}

// The entry of dir that matches name: the exact name when it exists, otherwise
// the entry whose name is equal without regard to case (a..z only, as DOS
// folds). Empty when none matches.
std::string MatchEntry(const std::string& dir, const std::string& name) {
  std::string exact = Join(dir, name);
  if (Exists(exact)) return exact;
  const DirectoryNames* names = NamesOf(dir);
  if (names == nullptr) return "";
  auto it = names->folded.find(FoldedDosName(name));
  if (it == names->folded.end()) return "";
  // The table may name an entry removed by another program since it was read.
  std::string found = Join(dir, it->second.winner);
  return Exists(found) ? found : "";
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
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    cache.erase(it);
    return;
  }
  auto slot = it->second.folded.find(FoldedDosName(host_path.substr(slash + 1)));
  if (slot != it->second.folded.end() && slot->second.count > 1) {
    // Another entry of the same folded name remains: read the directory again.
    cache.erase(it);
    return;
  }
  if (slot != it->second.folded.end()) it->second.folded.erase(slot);
  it->second.mtime = st.st_mtim;
}

}  // namespace platform
