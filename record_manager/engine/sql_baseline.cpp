/*
 * Both functions open a connection for each call, run the SQL, copy out any error text and close
 * again, so connecting is part of each call's cost.
 */
#include "record_manager/engine/sql_baseline.h"

#include <libpq-fe.h>
#include <sqlite3.h>

namespace recmgr {

bool RunSql(const std::string& path, const std::string& sql, std::string& why) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db, ("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; " + sql).c_str(),
                      nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) why = db != nullptr ? sqlite3_errmsg(db) : "cannot open " + path;
  sqlite3_close(db);
  return rc == SQLITE_OK;
}

bool RunPgSql(const std::string& conninfo, const std::string& sql, std::string& value,
              std::string& why) {
  value.clear();
  PGconn* conn = PQconnectdb(conninfo.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    // The text belongs to result, so it is copied before PQclear; a command without rows leaves
    // value empty.
    if (ok && PQntuples(result) > 0) value = PQgetvalue(result, PQntuples(result) - 1, 0);
    PQclear(result);
  }
  if (!ok) why = PQerrorMessage(conn);
  PQfinish(conn);
  return ok;
}

}  // namespace recmgr
