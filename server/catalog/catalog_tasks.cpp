/*
 * Turns task records into rows of table Tasks and back. One list of 23 column names serves the
 * SELECT and the INSERT, while TaskFromRow reads by position and BindTask binds by position, so
 * the list, both functions and the UPDATE text have to keep the same order. Writing tries an
 * UPDATE first and falls back to an INSERT when no row matched. No transaction is opened here, so
 * a caller that changes several tasks as one unit has to supply it.
 */
#include "server/catalog/catalog_tasks.h"

#include "server/catalog/catalog_schema.h"

namespace vtx {
namespace {

// Position counts here: TaskName is column 0 in TaskFromRow and RepTape column 22. A new column
// also needs a placeholder in the INSERT, an assignment in the UPDATE and higher numbers for the
// two WHERE parameters.
constexpr std::string_view kTaskColumns =
    "TaskName, ScheduleType, PeriodicallyFull, ScheduleData, RangeIncluds, RangeExcluds, "
    "BackType, CryptoType, BackOnShutdown, RotationBackup, Repacking, DestationFolder, Comment, "
    "Quota, QuotaAction, TaskDefault, LastTerm, NextTerm, DiffCount, PeriodStart, RepRemote, "
    "RepDisc, RepTape";

int32_t Int32(const sql::Statement& s, int column) {
  // Keeps the low 32 bits, so a stored value beyond that range wraps instead of raising an error.
  return static_cast<int32_t>(s.Integer(column));
}

TTask TaskFromRow(const sql::Statement& s) {
  TTask t;
  t.TaskName = s.Text(0);
  t.ScheduleType = static_cast<uint8_t>(s.Integer(1));
  t.PeriodicallyFull = Int32(s, 2);
  t.ScheduleData = Int32(s, 3);
  t.RangeIncluds = s.Text(4);
  t.RangeExcluds = s.Text(5);
  t.BackType = static_cast<uint8_t>(s.Integer(6));
  t.CryptoType = static_cast<uint8_t>(s.Integer(7));
  t.BackOnShutdown = Int32(s, 8);
  t.RotationBackup = Int32(s, 9);
  t.Repacking = Int32(s, 10);
  t.DestationFolder = s.Text(11);
  t.Comment = s.Text(12);
  t.Quota = Int32(s, 13);
  t.QuotaAction = Int32(s, 14);
  t.TaskDefault = s.Integer(15) != 0;
  t.LastTerm = s.Real(16);
  t.NextTerm = s.Real(17);
  t.DiffCount = Int32(s, 18);
  t.PeriodStart = s.Real(19);
  t.RepRemote = Int32(s, 20);
  t.RepDisc = Int32(s, 21);
  t.RepTape = Int32(s, 22);
  return t;
}

std::string Fit(std::string_view column, std::string_view text) {
  return FitToColumn(FindColumnDef(kTableTasks, column), text);
}

// Binds the task's values in the order of kTaskColumns, from parameter `first` on.
void BindTask(sql::Statement& s, int first, const TTask& t) {
  int i = first;
  s.Bind(i++, Fit("TaskName", t.TaskName));
  s.Bind(i++, int64_t{t.ScheduleType});
  s.Bind(i++, int64_t{t.PeriodicallyFull});
  s.Bind(i++, int64_t{t.ScheduleData});
  // Unlike the name, folder and comment, the two range lists are bound without being fitted to a
  // column length.
  s.Bind(i++, t.RangeIncluds);
  s.Bind(i++, t.RangeExcluds);
  s.Bind(i++, int64_t{t.BackType});
  s.Bind(i++, int64_t{t.CryptoType});
  s.Bind(i++, int64_t{t.BackOnShutdown});
  s.Bind(i++, int64_t{t.RotationBackup});
  s.Bind(i++, int64_t{t.Repacking});
  s.Bind(i++, Fit("DestationFolder", t.DestationFolder));
  s.Bind(i++, Fit("Comment", t.Comment));
  s.Bind(i++, int64_t{t.Quota});
  s.Bind(i++, int64_t{t.QuotaAction});
  s.Bind(i++, t.TaskDefault);
  s.Bind(i++, t.LastTerm);
  s.Bind(i++, t.NextTerm);
  s.Bind(i++, int64_t{t.DiffCount});
  s.Bind(i++, t.PeriodStart);
  s.Bind(i++, int64_t{t.RepRemote});
  s.Bind(i++, int64_t{t.RepDisc});
  s.Bind(i++, int64_t{t.RepTape});
}

}  // namespace

TTaskList ReadStationTasks(sql::Database& db, std::string_view station) {
  auto s = db.Prepare("SELECT " + std::string(kTaskColumns) +
                      " FROM Tasks WHERE FOLDNAME(StationName) = FOLDNAME(?) ORDER BY rowid");
  s.Bind(1, station);
  TTaskList tasks;
  while (s.Step()) tasks.push_back(TaskFromRow(s));
  return tasks;
}

void WriteStationTask(sql::Database& db, std::string_view station, const TTask& task) {
  auto update = db.Prepare(
      "UPDATE Tasks SET TaskName = ?, ScheduleType = ?, PeriodicallyFull = ?, ScheduleData = ?, "
      "RangeIncluds = ?, RangeExcluds = ?, BackType = ?, CryptoType = ?, BackOnShutdown = ?, "
      "RotationBackup = ?, Repacking = ?, DestationFolder = ?, Comment = ?, Quota = ?, "
      "QuotaAction = ?, TaskDefault = ?, LastTerm = ?, NextTerm = ?, DiffCount = ?, "
      "PeriodStart = ?, RepRemote = ?, RepDisc = ?, RepTape = ? "
      "WHERE FOLDNAME(StationName) = FOLDNAME(?) AND TaskName = ? COLLATE NOCASE");
  BindTask(update, 1, task);
  update.Bind(24, station);
  // The key is fitted in the same way as the stored name; otherwise an overlong name would miss
  // its own row and each save would append another one.
  update.Bind(25, Fit("TaskName", task.TaskName));
  update.Run();
  // SQLite counts matched rows even when the new values equal the old ones, so saving an unchanged
  // task does not append a duplicate.
  if (db.Changes() > 0) return;
  auto insert = db.Prepare("INSERT INTO Tasks (StationName, " + std::string(kTaskColumns) +
                           ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                           "?, ?, ?, ?, ?)");
  insert.Bind(1, Fit("StationName", station));
  // StationName takes parameter 1, so the 23 task values fill 2 to 24.
  BindTask(insert, 2, task);
  insert.Run();
}

void DeleteStationTasks(sql::Database& db, std::string_view station) {
  auto s = db.Prepare("DELETE FROM Tasks WHERE FOLDNAME(StationName) = FOLDNAME(?)");
  s.Bind(1, station);
  s.Run();
}

}  // namespace vtx
