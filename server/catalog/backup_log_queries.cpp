/*
 * Reads and writes the catalog rows that the end of a backup job needs, through statements
 * prepared for one call. Station names are compared through the SQL function FOLDNAME on both
 * sides and task names without regard to case, so differing spellings reach the same rows.
 */
#include "server/catalog/backup_log_queries.h"

#include "server/catalog/catalog_database.h"
#include "server/catalog/sqlite.h"

namespace vtx {

// Rows with equal LOGTIME are ordered by rowid, so the one with the higher rowid counts as the
// newest.
std::optional<std::string> LastStatisticsLine(TVTXDataBase& db, std::string_view station,
                                              std::string_view task) {
  auto query = db.Connection().Prepare(
      "SELECT TEXT FROM LOG WHERE FOLDNAME(NAME) = FOLDNAME(?) AND TASKNAME = ? COLLATE NOCASE "
      "AND LOGTYPE = ? ORDER BY LOGTIME DESC, rowid DESC LIMIT 1");
  query.BindAll(station, task, int64_t{kLogKindStatistics});
  if (!query.Step()) return std::nullopt;
  return query.Text(0);
}

int64_t CountBackupProblems(TVTXDataBase& db, std::string_view station, std::string_view task,
                            TDateTime since) {
  auto query = db.Connection().Prepare(
      "SELECT count(*) FROM LOG WHERE FOLDNAME(NAME) = FOLDNAME(?) AND TASKNAME = ? COLLATE NOCASE "
      "AND LOGTYPE = 1400 AND LVL > 2000 AND LOGTIME >= ?");
  // The bounds differ: a row logged exactly at `since` counts, a row of level exactly 2000 does
  // not.
  query.BindAll(station, task, since);
  return query.Step() ? query.Integer(0) : 0;
}

bool SaveDiffCount(TVTXDataBase& db, std::string_view station, std::string_view task,
                   int32_t diff_count) {
  sql::Database& connection = db.Connection();
  auto update = connection.Prepare(
      "UPDATE Tasks SET DiffCount = ? WHERE FOLDNAME(StationName) = FOLDNAME(?) "
      "AND TaskName = ? COLLATE NOCASE");
  update.BindAll(int64_t{diff_count}, station, task);
  update.Run();
  // SQLite counts the rows that the WHERE clause matched, even if DiffCount already had this
  // value, so zero means that no such task exists.
  return connection.Changes() > 0;
}

}  // namespace vtx
