#include "platform/dos_names.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The entry of dir that matches name: the exact name when it exists, otherwise
// the entry whose name is equal without regard to case (a..z only, as DOS
// folds). When several entries match, the one that sorts first by its bytes
// wins, so that the choice does not depend on the directory's order. Empty
// when none matches.
std::string MatchEntry(const std::string& dir, const std::string& name) {
  std::string exact = Join(dir, name);
  if (Exists(exact)) return exact;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return "";
  std::string found;
  bool any = false;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0 && (!any || found > e->d_name)) {
      found = e->d_name;
      any = true;
    }
  }
  closedir(d);
  return any ? Join(dir, found) : "";
}

bool HostCurrentDirectory(std::string& path) {
  std::vector<char> buf(4096);
  if (getcwd(buf.data(), buf.size()) == nullptr) return false;
  path = buf.data();
  return true;
}

}  // namespace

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

}  // namespace platform
