/*
 * Builds the SELECT text for moving along a key path, and runs nothing. SeekSql pairs a bound with
 * a direction for each seek; the walk functions give the forward step without a limit. Names are
 * pasted in as they are, so they must already be valid SQL.
 */
#include "record_manager/engine/key_path_sql.h"

namespace recmgr {

std::string SeekSql(Seek seek, const std::string& table, const std::string& n,
                    const std::string& place, const std::string& seq) {
  const std::string k = "k" + n, s = "s" + n;
  const std::string cols = "SELECT id, data, " + k + ", " + s + " FROM " + table + " ";
  const std::string up = " ORDER BY " + k + ", " + s + " LIMIT 1";
  // Both columns descend, so stepping back meets duplicates in exactly the reverse of the forward
  // order.
  const std::string down = " ORDER BY " + k + " DESC, " + s + " DESC LIMIT 1";
  switch (seek) {
    case Seek::kFirst:
      return cols + up;
    case Seek::kLast:
      return cols + down;
    case Seek::kEqual:
      // Among duplicates, the one with the lowest sequence number is found.
      return cols + "WHERE " + k + " = " + place + up;
    case Seek::kGreater:
      return cols + "WHERE " + k + " > " + place + up;
    case Seek::kGreaterOrEqual:
      return cols + "WHERE " + k + " >= " + place + up;
    case Seek::kLess:
      return cols + "WHERE " + k + " < " + place + down;
    case Seek::kLessOrEqual:
      return cols + "WHERE " + k + " <= " + place + down;
    case Seek::kAfter:
      // The pair compares as a row: from (x, 3), a duplicate (x, 4) comes before any greater
      // value.
      return cols + "WHERE (" + k + ", " + s + ") > (" + place + ", " + seq + ")" + up;
    case Seek::kBefore:
      return cols + "WHERE (" + k + ", " + s + ") < (" + place + ", " + seq + ")" + down;
  }
  return "";
}

std::string WalkSql(const std::string& table, const std::string& n, const std::string& place,
                    const std::string& seq) {
  std::string sql = SeekSql(Seek::kAfter, table, n, place, seq);
  // The cut below relies on SeekSql ending its text with exactly this suffix.
  const std::string limit = " LIMIT 1";
  return sql.substr(0, sql.size() - limit.size());
}

std::string WalkUniqueSql(const std::string& table, const std::string& n,
                          const std::string& place) {
  // Takes one parameter, where WalkSql's statement takes two.
  return "SELECT id, data, k" + n + ", s" + n + " FROM " + table + " WHERE k" + n + " > " + place +
         " ORDER BY k" + n + ", s" + n;
}

}  // namespace recmgr
