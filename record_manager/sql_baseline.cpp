#include "record_manager/sql_baseline.h"

#include <sqlite3.h>

namespace recmgr {

bool RunSql(const std::string& path, const std::string& sql, std::string& why) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db, ("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; " + sql).c_str(),
                      nullptr, nullptr, nullptr);
  }
  // Copied before the close, which frees SQLite's message.
  if (rc != SQLITE_OK) why = db != nullptr ? sqlite3_errmsg(db) : "cannot open " + path;
  sqlite3_close(db);
  return rc == SQLITE_OK;
}

}  // namespace recmgr
