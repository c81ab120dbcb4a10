/*
 * Brings the catalog's tables to the current layout and moves data that older layouts kept
 * elsewhere, such as per-station schedules that become task rows. UpgradeSchema gives the order:
 * tables and columns come first, since the index, the conversion and the clean-up name columns
 * that must already exist, and the version is written last. An upgrade that stops halfway
 * therefore still counts as needed at the next check. The steps share no state but the database;
 * the conversion also renames archive files in the store folder.
 */
#include "server/catalog/catalog_upgrade.h"

#include <cerrno>

#include "base/comma_text.h"
#include "base/date_time.h"
#include "base/errors.h"
#include "base/strings.h"
#include "base/text_format.h"
#include "platform/file_io.h"
#include "server/catalog/catalog_schema.h"

namespace vtx {
namespace {

// A date-time from a day number and a time of day, composed as the calendar functions do
// (the time as milliseconds of the day, divided once).
constexpr TDateTime DayAndTime(int day, int hour, int minute, int second = 0) {
  // Example: 3:00 on day 0 is 10800000 / 86400000 = 0.125. A single division of a whole number of
  // milliseconds keeps the result identical to the same formula written elsewhere, which exact
  // comparisons rely on.
  return day + (hour * 3600000.0 + minute * 60000.0 + second * 1000.0) / 86400000.0;
}

// Day numbers count from 1899-12-30, so 39072 is 2006-12-21.
constexpr int kDay20061221 = 39072;
constexpr int kDay21000522 = 73192;
constexpr int kDay20020522 = 37398;

constexpr TDateTime kSeedLastTerm = DayAndTime(kDay20061221, 13, 12, 56);
constexpr TDateTime kSeedStationNextTerm = DayAndTime(kDay21000522, 8, 5);
constexpr TDateTime kSeedTaskNextTerm = DayAndTime(kDay20061221, 8, 12);
constexpr TDateTime kUpdateCheckTime = DayAndTime(0, 3, 0);
constexpr TDateTime kUpdateCheckTerm = DayAndTime(kDay20020522, 3, 0);

// A station row and its single task. The station name has to begin with a dot: that is how the
// conversion and StationNames tell patterns from real stations.
struct SeedPattern {
  std::string_view station;
  std::string_view description;
  bool backup_locked;
  std::string_view task;
  std::vector<std::string> includes;
  std::vector<std::string> excludes;
};

const std::vector<SeedPattern>& SeedPatterns() {
  static const std::vector<SeedPattern> seeds = {
      {".SYSTEM",
       "Archiwizacja całego systemu",
       true,
       "SYSTEM",
       {"*.*"},
       {"*.tmp", "*.swp", "pagefile.sys", "*\\temp\\*.*", "*\\temporary internet files\\*.*"}},
      {".DOKUMENTY",
       "Archiwizacja dokumentów",
       false,
       "DOKUMENTY",
       {"*.doc", "*.rtf", "*.txt", "*.xls"},
       {"*\\recycled\\*.*", "*\\temp\\*.*", "*\\temporary internet files\\*.*"}},
  };
  return seeds;
}

// Each group commits on its own, so a failure in a later group keeps the earlier ones, and a rerun
// continues with the columns still missing.
void RunGroups(sql::Database& db, std::string_view table, std::span<const ColumnGroup> groups) {
  for (ColumnGroup group : groups) {
    sql::Transaction tx(db);
    AddMissingColumns(db, table, group);
    tx.Commit();
  }
}

void InsertSeedPattern(sql::Database& db, const SeedPattern& seed) {
  auto station = db.Prepare(
      "INSERT INTO CON (NAME, IP, PERIOD, BACKSTORE, DESCRIPT, LASTTERM, NEXTTERM, BACKTYPE, "
      "TIMESYNC, CONFO, DISPLAY, BACKUPLOCKED, CRYPTOMETHOD, RESENDINTERVAL, READTIMEOUT, "
      "SENDBUFFERSIZE, RECONNECTINTERVAL, CACHESIZE, CUSTOMBLOCKSIZE, LEVEL, PRIORITY, READRETRY, "
      "READRETRYDELAY, BACKUPONSHUTDOWN, INCLUDS, EXCLUDS, VERSION, TEXT, DestationFolder, "
      "NextTaskName) VALUES (?, ?, 1, 0, ?, ?, ?, 0, 1, 0, 0, ?, 0, 14000, 0, 16384, 4000, "
      "200000, 0, 4, 2, 2, 100, 0, '', '', '', '', '', '')");
  // The values fill NAME, IP, DESCRIPT, LASTTERM, NEXTTERM and BACKUPLOCKED; the constants between
  // them in the SQL take no parameter.
  station.BindAll(seed.station, "0.0.0.0", seed.description, kSeedLastTerm, kSeedStationNextTerm,
                  seed.backup_locked);
  station.Run();
  auto task = db.Prepare(
      "INSERT INTO Tasks (StationName, TaskName, ScheduleType, ScheduleData, RangeIncluds, "
      "RangeExcluds, BackType, CryptoType, BackOnShutdown, RotationBackup, Repacking, "
      "DestationFolder, Comment, Quota, QuotaAction, TaskDefault, LastTerm, NextTerm) "
      "VALUES (?, ?, 0, 1, ?, ?, 0, 0, 0, 0, 0, '', '', 0, 0, 1, ?, ?)");
  task.BindAll(seed.station, seed.task, WriteCommaText(seed.includes),
               WriteCommaText(seed.excludes), kSeedLastTerm, kSeedTaskNextTerm);
  task.Run();
}

// Gives the first STO row's path, or an empty string when there is no row, which makes
// RenameOlderArchives do nothing.
std::string StorePath(sql::Database& db) {
  auto s = db.Prepare("SELECT PATH FROM STO ORDER BY rowid LIMIT 1");
  return s.Step() ? s.Text(0) : std::string();
}

std::vector<std::string> StationNames(sql::Database& db) {
  // Has to select the same stations as the conversion's INSERT, or archives would be renamed for a
  // station that got no task.
  auto s = db.Prepare("SELECT NAME FROM CON WHERE NAME <> '' AND substr(NAME, 1, 1) <> '.'");
  std::vector<std::string> names;
  while (s.Step()) names.push_back(s.Text(0));
  return names;
}

// Archives named before tasks existed carry no "(TASK)" head: they become the converted task's.
void RenameOlderArchives(const std::string& store, const std::string& station) {
  if (store.empty()) return;
  const std::string folder = JoinPath({store, station + ".VTF"});
  if (!fs::FolderExists(folder)) return;
  const std::string head = "(" + std::string(kConvertedTaskName) + ")";
  for (const fs::FolderEntry& entry : fs::ListFolder(folder, "*vtx*.zip")) {
    // A parenthesis anywhere in the name means that the archive already belongs to a task. So
    // 20240101vtx101010000.zip becomes (PODSTAWOWE)20240101vtx101010000.zip once, and a second
    // pass leaves it alone.
    if (!entry.status.is_regular || entry.name.find('(') != std::string::npos) continue;
    const std::string from = JoinPath({folder, entry.name});
    const std::string to = JoinPath({folder, head + entry.name});
    if (!fs::MoveFile(from, to))
      RaiseOSError(errno, FormatText("Nie można zmienić nazwy archiwum %S na %S.", {from, to}));
  }
}

}  // namespace

bool SchemaUpgradeNeeded(sql::Database& db, std::string_view program_version) {
  // The column is looked up first because a SELECT naming a missing column fails to prepare. An
  // empty SETTINGS also counts as needing the upgrade, and so does a catalog written by a newer
  // program, since only equality is tested.
  if (!db.HasColumn(kTableSettings, "DBProgVer")) return true;
  auto s = db.Prepare("SELECT DBProgVer FROM SETTINGS ORDER BY rowid LIMIT 1");
  return !s.Step() || s.Text(0) != program_version;
}

void UpgradeConTable(sql::Database& db) {
  RunGroups(db, kTableCon, ConUpgradeGroups());
}

void UpgradeSettingsTable(sql::Database& db) {
  RunGroups(db, kTableSettings, SettingsUpgradeGroups());
}

bool UpgradeLogTable(sql::Database& db) {
  if (db.HasColumn(kTableLog, "LOGTIME") && db.HasColumn(kTableLog, "LOGTYPE")) return false;
  sql::Transaction tx(db);
  // LOGTIME is checked again because LOGTYPE alone may have been missing. Renaming TIME keeps the
  // stored values, while an added column starts as NULL.
  if (!db.HasColumn(kTableLog, "LOGTIME")) {
    if (db.HasColumn(kTableLog, "TIME"))
      db.Exec("ALTER TABLE LOG RENAME COLUMN \"TIME\" TO LOGTIME");
    else
      db.Exec("ALTER TABLE LOG ADD COLUMN LOGTIME REAL");
  }
  AddMissingColumns(db, kTableLog, LogAddedColumns());
  tx.Commit();
  return true;
}

void EnsureLogTimeIndex(sql::Database& db) {
  if (db.IndexExists("IdxLogtime")) return;
  sql::Transaction tx(db);
  db.Exec("CREATE INDEX IdxLogtime ON LOG (LOGTIME)");
  tx.Commit();
}

void UpgradeTasksTable(sql::Database& db) {
  auto groups = TasksUpgradeGroups();
  // The UPDATEs below name FragDiff, so the column has to exist once the first three groups are
  // through.
  RunGroups(db, kTableTasks, groups.first(3));
  {
    // Fragment tasks of the older flag become delta tasks.
    sql::Transaction tx(db);
    // This has to precede the reset, which erases the mark it selects by. Clearing the mark keeps
    // a later run from forcing a task back to 2 after its BackType was changed.
    db.Exec("UPDATE Tasks SET BackType = 2 WHERE FragDiff = 1");
    db.Exec("UPDATE Tasks SET FragDiff = 0 WHERE FragDiff = 1");
    tx.Commit();
  }
  RunGroups(db, kTableTasks, groups.subspan(3));
}

bool ConvertStationsToTasks(sql::Database& db) {
  if (db.RowCount(kTableTasks) != 0) return false;
  sql::Transaction tx(db);
  // Clears the old patterns before the seeds go in, so that a catalog that still has .SYSTEM does
  // not end up with two.
  db.Exec("DELETE FROM CON WHERE substr(NAME, 1, 1) = '.'");
  for (const SeedPattern& seed : SeedPatterns()) InsertSeedPattern(db, seed);
  // PERIOD picks the schedule: 3 gives ScheduleType 2 with ScheduleData 3, while 0 or NULL gives 0
  // and 0. BACKSTORE becomes RotationBackup. The WHERE leaves out the seeds just inserted, which
  // already have their tasks.
  auto convert = db.Prepare(
      "INSERT INTO Tasks (StationName, TaskName, ScheduleType, ScheduleData, RangeIncluds, "
      "RangeExcluds, BackType, CryptoType, BackOnShutdown, RotationBackup, Repacking, "
      "DestationFolder, Comment, Quota, QuotaAction, TaskDefault, LastTerm, NextTerm) "
      "SELECT NAME, ?, CASE WHEN coalesce(PERIOD, 0) <> 0 THEN 2 ELSE 0 END, "
      "coalesce(PERIOD, 0), coalesce(INCLUDS, ''), coalesce(EXCLUDS, ''), coalesce(BACKTYPE, 0), "
      "coalesce(CRYPTOMETHOD, 0), coalesce(BACKUPONSHUTDOWN, 0), coalesce(BACKSTORE, 0), 0, '', "
      "'', 0, 0, 1, coalesce(LASTTERM, 0), coalesce(NEXTTERM, 0) FROM CON "
      "WHERE NAME <> '' AND substr(NAME, 1, 1) <> '.'");
  convert.Bind(1, kConvertedTaskName);
  convert.Run();
  // The files move before the rows are committed: a failure leaves no task without its
  // archives, and a repeated conversion skips the archives already renamed.
  const std::string store = StorePath(db);
  for (const std::string& station : StationNames(db)) RenameOlderArchives(store, station);
  tx.Commit();
  return true;
}

void DeleteOrphanTasks(sql::Database& db) {
  sql::Transaction tx(db);
  // Pattern tasks survive because their dot names are CON rows too. With an empty CON every task
  // is deleted.
  db.Exec(
      "DELETE FROM Tasks WHERE NOT EXISTS (SELECT 1 FROM CON "
      "WHERE FOLDNAME(CON.NAME) = FOLDNAME(Tasks.StationName))");
  tx.Commit();
}

void EnsureLastJobAlertKind(sql::Database& db) {
  sql::Transaction tx(db);
  auto s = db.Prepare("SELECT 1 FROM LAlerts WHERE ID = 4");
  if (!s.Step()) {
    auto insert = db.Prepare("INSERT INTO LAlerts (ID, Text) VALUES (4, ?)");
    insert.Bind(1, "Raport Ostatnie zadanie");
    insert.Run();
  }
  tx.Commit();
}

void EnsureAutoUpdates(sql::Database& db) {
  sql::Transaction tx(db);
  if (!db.TableExists(kTableAutoUpdates))
    db.Exec(CreateTableStatement(kTableAutoUpdates, AutoUpdatesColumns()));
  // An existing row keeps its schedule; the default goes only into an empty table.
  if (db.RowCount(kTableAutoUpdates) == 0) {
    auto insert = db.Prepare(
        "INSERT INTO AUTOUPDATES (WORKERS, SERVER, ScheduleType, ScheduleData, ScheduleTime, "
        "LastTerm, NextTerm) VALUES (1, 0, 0, 1, ?, ?, ?)");
    insert.BindAll(kUpdateCheckTime, kUpdateCheckTerm, kUpdateCheckTerm);
    insert.Run();
  }
  tx.Commit();
}

void SetSchemaVersion(sql::Database& db, std::string_view program_version) {
  sql::Transaction tx(db);
  // Without a WHERE this sets every row; an empty SETTINGS stays empty, and SchemaUpgradeNeeded
  // then goes on returning true.
  auto s = db.Prepare("UPDATE SETTINGS SET DBProgVer = ?");
  s.Bind(1, program_version);
  s.Run();
  tx.Commit();
}

void UpgradeSchema(sql::Database& db, std::string_view program_version) {
  CreateMissingTables(db);
  UpgradeConTable(db);
  UpgradeSettingsTable(db);
  UpgradeLogTable(db);
  EnsureLogTimeIndex(db);
  UpgradeTasksTable(db);
  ConvertStationsToTasks(db);
  DeleteOrphanTasks(db);
  EnsureLastJobAlertKind(db);
  EnsureAutoUpdates(db);
  SetSchemaVersion(db, program_version);
}

}  // namespace vtx
