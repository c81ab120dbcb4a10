/*
 * Holds the catalog's schema as constant column definitions and turns them into SQL.
 * CreateBaseTables lays down the first tables of a new database, CreateMissingTables adds later
 * ones, and AddMissingColumns brings a table up to date from the column groups the accessors hand
 * out. CREATE and ALTER both take their column text from ColumnDeclaration, so the two paths
 * declare a column alike. The same definitions serve FindColumnDef, whose result gives FitToColumn
 * its limit, because the SQL itself states no lengths. The definitions have static storage, so
 * views and pointers to them stay valid.
 */
#include "server/catalog/catalog_schema.h"

#include <array>

#include "base/strings.h"

namespace vtx {
namespace {

using T = ColumnType;

// Logical columns are declared INTEGER, so their defaults are the SQL literals 1 and 0.
constexpr std::string_view kTrue = "1";
constexpr std::string_view kFalse = "0";

// Widths of the base texts of the shipped tables: a log line must hold the longest
// message with an exception text appended, a store path any path of this system.
constexpr int kLogNameLength = 128;
// Counted in characters and not written into the table declaration; the engine would accept a
// longer text, so the limit takes effect through FitToColumn.
constexpr int kLogTextLength = 8192;
constexpr int kStorePathLength = 4096;

// ---- CON ---------------------------------------------------------------------------------

constexpr ColumnDef kConBase[] = {
    {"NAME", T::kText, 128, {}, true, true},
    {"PERIOD", T::kInteger},
    {"BACKSTORE", T::kInteger},
    {"DESCRIPT", T::kText, 256},
    {"INCLUDS", T::kMemo},
    {"EXCLUDS", T::kMemo},
    {"LASTTERM", T::kDateTime},
    {"NEXTTERM", T::kDateTime},
    {"BACKTYPE", T::kInteger},
    {"TIMESYNC", T::kLogical},
    {"CONFO", T::kInteger},
    {"DISPLAY", T::kLogical},
};
constexpr ColumnDef kCon1[] = {{"TEXT", T::kText, 255}};
constexpr ColumnDef kCon2[] = {{"BACKUPLOCKED", T::kLogical, 0, kTrue},
                               {"CRYPTOMETHOD", T::kInteger, 0, "0"}};
constexpr ColumnDef kCon3[] = {
    {"RESENDINTERVAL", T::kInteger, 0, "14000"},
    {"READTIMEOUT", T::kInteger, 0, "0"},
    {"SENDBUFFERSIZE", T::kInteger, 0, "16384"},
    {"RECONNECTINTERVAL", T::kInteger, 0, "4000"},
    {"CACHESIZE", T::kInteger, 0, "200000"},
    {"CUSTOMBLOCKSIZE", T::kInteger, 0, "0"},
    {"LEVEL", T::kInteger, 0, "4"},
    {"PRIORITY", T::kInteger, 0, "2"},
    {"READRETRY", T::kInteger, 0, "2"},
    {"READRETRYDELAY", T::kInteger, 0, "100"},
    {"BACKUPONSHUTDOWN", T::kInteger, 0, "0"},
};
constexpr ColumnDef kCon4[] = {
    {"NextTaskName", T::kText, 128, {}, true},
    {"VERSION", T::kText, 20},
    {"DestationFolder", T::kText, 260},
    {"IP", T::kText, 15, "'0.0.0.0'"},
};
constexpr ColumnDef kCon5[] = {{"Commands", T::kMemo}};
constexpr ColumnDef kCon6[] = {{"FRAGTHRESHOLD", T::kInteger, 0, "20971520"},
                               {"FRAGSIZE", T::kInteger, 0, "10485760"}};
constexpr ColumnDef kCon7[] = {{"BACKUPLOCKEDCANSUSPEND", T::kLogical, 0, kFalse},
                               {"BACKUPLOCKEDCANCANCEL", T::kLogical, 0, kFalse},
                               {"BACKUPLOCKEDCANDELAY", T::kLogical, 0, kFalse}};
constexpr ColumnDef kCon8[] = {
    {"BackupOnShutdownCanUserCancel", T::kLogical, 0, kFalse},
    {"SpeedLimit", T::kInteger, 0, "0"},
    {"SpeedLimitPeriodStart", T::kDateTime},
    {"SpeedLimitPeriodStop", T::kDateTime},
    {"SpeedLimitExceptCase", T::kInteger, 0, "0"},
    {"NetworkWarnings", T::kLogical, 0, kTrue},
    {"Active", T::kLogical, 0, kTrue},
};
// These columns are absent from kConBase and reach CON through ALTER TABLE. SQLite refuses to add
// a NOT NULL column without a non-null default, so a required column placed in a group needs a
// fallback.
constexpr ColumnGroup kConGroups[] = {kCon1, kCon2, kCon3, kCon4, kCon5, kCon6, kCon7, kCon8};

// ---- STO, LOG ----------------------------------------------------------------------------

constexpr ColumnDef kStoBase[] = {{"PATH", T::kText, kStorePathLength}};

constexpr ColumnDef kLogBase[] = {
    {"NAME", T::kText, kLogNameLength},
    {"TIME", T::kDateTime},
    {"LVL", T::kInteger},
    {"TEXT", T::kText, kLogTextLength},
};
// Kept apart from kLogBase, which has TIME, and from kLogAdded, so neither the base table nor
// LogAddedColumns brings LOGTIME. AllColumns lists it on its own so that FindColumnDef still finds
// it.
constexpr ColumnDef kLogTime = {"LOGTIME", T::kDateTime};
constexpr ColumnDef kLogAdded[] = {
    {"LOGTYPE", T::kInteger},
    {"LOGADD", T::kInteger},
    {"TASKNAME", T::kText, 64},
};

// ---- SETTINGS ----------------------------------------------------------------------------

// The shipped table needs one column to exist; it is the first one the upgrade would add.
constexpr ColumnDef kSettingsBase[] = {{"SHOWDETAILS", T::kLogical, 0, kTrue}};
// SHOWDETAILS is repeated from kSettingsBase. On a table that already has it, AddMissingColumns
// skips it and goes on with SCHEDULERON.
constexpr ColumnDef kSettings1[] = {
    {"SHOWDETAILS", T::kLogical, 0, kTrue},
    {"SCHEDULERON", T::kLogical, 0, kTrue},
    {"CLEARLOG", T::kLogical, 0, kFalse},
    {"FLOWEVENTS", T::kLogical, 0, kTrue},
    {"AlertEnabled", T::kLogical, 0, kFalse},
    {"AlertMail", T::kText, 128},
    {"AlertServer", T::kText, 64},
    {"AlertUser", T::kText, 64},
    {"AlertPassword", T::kText, 64},
    {"AlertError", T::kLogical, 0, kTrue},
    {"AlertWarning", T::kLogical, 0, kFalse},
    {"AlertInformation", T::kLogical, 0, kFalse},
    {"AlertAgregate", T::kInteger, 0, "5"},
};
constexpr ColumnDef kSettings2[] = {{"ZIPPWD", T::kMemo}};
constexpr ColumnDef kSettings3[] = {{"MINIMIZETOTRAY", T::kLogical, 0, kFalse},
                                    {"MINIMIZEONSTART", T::kLogical, 0, kFalse},
                                    {"DONTCLOSEIFACTIVE", T::kLogical, 0, kFalse}};
constexpr ColumnDef kSettings4[] = {{"MAXLOGRECORDS", T::kInteger, 0, "10000"}};
constexpr ColumnDef kSettings5[] = {
    {"REPREMOTEMODE", T::kInteger, 0, "0"},      {"REPREMOTESCHEDTYPE", T::kInteger, 0, "0"},
    {"REPREMOTESCHEDDATA", T::kInteger, 0, "1"}, {"REPREMOTESCHEDTIME", T::kDateTime},
    {"REPREMOTESCHEDNextTerm", T::kDateTime},    {"REPREMOTEPATH", T::kText, 260},
};
constexpr ColumnDef kSettings6[] = {{"Commands", T::kMemo}};
constexpr ColumnDef kSettings7[] = {{"AlertPort", T::kInteger, 0, "25"}};
constexpr ColumnDef kSettings8[] = {
    {"REPDiscMODE", T::kInteger, 0, "0"},      {"REPDiscSCHEDTYPE", T::kInteger, 0, "0"},
    {"REPDiscSCHEDDATA", T::kInteger, 0, "1"}, {"REPDiscSCHEDTIME", T::kDateTime},
    {"REPDiscSCHEDNextTerm", T::kDateTime},    {"REPDiscDEVICE", T::kText, 260},
};
constexpr ColumnDef kSettings9[] = {{"SpeedLimitEnabled", T::kLogical, 0, kFalse},
                                    {"SpeedLimitValue", T::kInteger, 0, "20"}};
constexpr ColumnDef kSettings10[] = {
    {"REPTapeMODE", T::kInteger, 0, "0"},      {"REPTapeSCHEDTYPE", T::kInteger, 0, "0"},
    {"REPTapeSCHEDDATA", T::kInteger, 0, "1"}, {"REPTapeSCHEDTIME", T::kDateTime},
    {"REPTapeSCHEDNextTerm", T::kDateTime},    {"REPTapeDEVICE", T::kText, 260},
};
constexpr ColumnDef kSettings11[] = {
    {"DBProgVer", T::kText, 60},
    {"ScriptLang", T::kText, 60, "'JScript'"},
    {"ScriptCode", T::kBlob},
    {"NetworkRes", T::kBlob},
};
constexpr ColumnGroup kSettingsGroups[] = {kSettings1, kSettings2,  kSettings3, kSettings4,
                                           kSettings5, kSettings6,  kSettings7, kSettings8,
                                           kSettings9, kSettings10, kSettings11};

// ---- Tasks -------------------------------------------------------------------------------

constexpr ColumnDef kTasksBase[] = {
    {"StationName", T::kText, 128, {}, true, true},
    {"TaskName", T::kText, 64, {}, true},
    {"ScheduleType", T::kInteger, 0, "0"},
    {"ScheduleData", T::kInteger, 0, "1"},
    {"RangeIncluds", T::kMemo},
    {"RangeExcluds", T::kMemo},
    {"BackType", T::kInteger, 0, "0"},
    {"CryptoType", T::kInteger, 0, "0"},
    {"BackOnShutdown", T::kInteger, 0, "0"},
    {"RotationBackup", T::kInteger, 0, "0"},
    {"Repacking", T::kInteger, 0, "0"},
    {"DestationFolder", T::kText, 260},
    {"Comment", T::kText, 260},
    {"Quota", T::kInteger, 0, "0"},
    {"QuotaAction", T::kInteger, 0, "0"},
    {"TaskDefault", T::kLogical, 0, kFalse},
    {"LastTerm", T::kDateTime},
    {"NextTerm", T::kDateTime},
};
constexpr ColumnDef kTasks1[] = {{"RepRemote", T::kInteger, 0, "1"},
                                 {"RepDisc", T::kInteger, 0, "1"},
                                 {"RepTape", T::kInteger, 0, "1"}};
constexpr ColumnDef kTasks2[] = {{"FragDiff", T::kLogical, 0, kFalse}};
constexpr ColumnDef kTasks3[] = {{"PeriodicallyFull", T::kInteger, 0, "0"}};
constexpr ColumnDef kTasks4[] = {{"DiffCount", T::kInteger, 0, "0"}, {"PeriodStart", T::kDateTime}};
constexpr ColumnGroup kTasksGroups[] = {kTasks1, kTasks2, kTasks3, kTasks4};

// ---- Alerts, lookups, AUTOUPDATES ----------------------------------------------------------

constexpr ColumnDef kAlerts[] = {
    {"Title", T::kText, 60, "'Bez nazwy'"},
    {"Type", T::kInteger, 0, "0"},
    {"Params", T::kInteger, 0, "0"},
    {"ScheduleType", T::kInteger, 0, "0"},
    {"ScheduleData", T::kInteger, 0, "1"},
    {"ScheduleTime", T::kDateTime},
    {"LastTerm", T::kDateTime},
    {"NextTerm", T::kDateTime},
    {"Destination", T::kText, 260},
    {"SendEmpty", T::kLogical, 0, kFalse},
    {"Enabled", T::kLogical, 0, kTrue},
};

// One shape shared by the four lookup tables. The order ID, Text matters, since CreateLookupTable
// can insert by position.
constexpr ColumnDef kLookup[] = {{"ID", T::kInteger}, {"Text", T::kText, 60}};

constexpr ColumnDef kAutoUpdates[] = {
    {"WORKERS", T::kInteger, 0, "1"},
    {"SERVER", T::kInteger, 0, "1"},
    {"ScheduleType", T::kInteger, 0, "0"},
    {"ScheduleData", T::kInteger, 0, "1"},
    {"ScheduleTime", T::kDateTime},
    {"LastTerm", T::kDateTime},
    {"NextTerm", T::kDateTime},
};

struct LookupRow {
  int id;
  std::string_view text;
};
constexpr LookupRow kLAlertsRows[] = {{0, "Wpisy Dziennika zdarzeń"},
                                      {1, "Raport Podsumowanie zadań"},
                                      {2, "Raport Zaległe zadania"},
                                      {3, "Raport Statystyki zadań"}};
// Fills both LRepJobsSummary and LRepJobsStats, so a change to a row here reaches both tables when
// they are created.
constexpr LookupRow kPeriodRows[] = {
    {0, "ostatnich 24 godzin"},   {1, "ostatnich 48 godzin"}, {2, "ostatnich 72 godzin"},
    {3, "dzisiejszego dnia"},     {4, "wczorajszego dnia"},   {5, "bieżącego tygodnia"},
    {6, "poprzedniego tygodnia"}, {7, "bieżącego miesiąca"},  {8, "poprzedniego miesiąca"}};
constexpr LookupRow kOverdueRows[] = {{0, "wszystkie zaległe"}, {1, "24 godzin"}, {2, "dwóch dni"},
                                      {3, "trzech dni"},        {4, "tygodnia"},  {5, "miesiąca"}};

struct TableColumns {
  std::string_view table;
  std::vector<ColumnGroup> groups;
};

// Every column of the current schema, table by table, for the lookups of FindColumnDef.
const std::vector<TableColumns>& AllColumns() {
  // Built once, on the first call, and kept for the life of the program. The groups are views of
  // the constant arrays above, so copying them into vectors copies no column definitions.
  static const std::vector<TableColumns> all = [] {
    std::vector<TableColumns> out;
    std::vector<ColumnGroup> con{kConBase};
    con.insert(con.end(), std::begin(kConGroups), std::end(kConGroups));
    out.push_back({kTableCon, con});
    out.push_back({kTableSto, {kStoBase}});
    // kSettingsBase is left out because its single column also opens kSettings1; the other tables
    // with a base list put that list first.
    std::vector<ColumnGroup> settings(std::begin(kSettingsGroups), std::end(kSettingsGroups));
    out.push_back({kTableSettings, settings});
    out.push_back({kTableLog, {kLogBase, ColumnGroup(&kLogTime, 1), kLogAdded}});
    std::vector<ColumnGroup> tasks{kTasksBase};
    tasks.insert(tasks.end(), std::begin(kTasksGroups), std::end(kTasksGroups));
    out.push_back({kTableTasks, tasks});
    out.push_back({kTableAlerts, {kAlerts}});
    out.push_back({"LAlerts", {kLookup}});
    out.push_back({"LRepJobsSummary", {kLookup}});
    out.push_back({"LRepJobsUn", {kLookup}});
    out.push_back({"LRepJobsStats", {kLookup}});
    out.push_back({kTableAutoUpdates, {kAutoUpdates}});
    return out;
  }();
  return all;
}

// Maps the column types to SQLite's storage names. Memo and limited text both become TEXT, so the
// difference between them survives only in the ColumnDef, where FitToColumn reads it.
std::string_view TypeName(ColumnType type) {
  switch (type) {
    case T::kText:
    case T::kMemo:
      return "TEXT";
    case T::kInteger:
    case T::kLogical:
      return "INTEGER";
    case T::kDateTime:
      return "REAL";
    case T::kBlob:
      return "BLOB";
  }
  return "TEXT";
}

// An existing table is left as it is, even if its rows differ from the list given here. Changing a
// row constant therefore affects newly created tables and not catalogs that already have the
// table.
void CreateLookupTable(sql::Database& db, std::string_view table, std::span<const LookupRow> rows,
                       bool with_column_list) {
  if (db.TableExists(table)) return;
  // The table and its rows share one commit, because the existence check above would skip a table
  // left half filled on the next run.
  sql::Transaction tx(db);
  db.Exec(CreateTableStatement(table, kLookup));
  // Without the column list the values go in by position, which gives the same result because the
  // table has just been created from kLookup.
  std::string insert = "INSERT INTO " + sql::QuoteIdentifier(table) +
                       (with_column_list ? " (ID, Text)" : "") + " VALUES (?, ?)";
  auto s = db.Prepare(insert);
  for (const LookupRow& row : rows) {
    s.BindAll(int64_t{row.id}, row.text);
    s.Run();
    // SQLite refuses new bindings on a statement that has been run and not reset, so the next row
    // depends on this call.
    s.Reset();
  }
  tx.Commit();
}

void CreateTableIfMissing(sql::Database& db, std::string_view table,
                          std::span<const ColumnDef> columns) {
  if (db.TableExists(table)) return;
  sql::Transaction tx(db);
  db.Exec(CreateTableStatement(table, columns));
  tx.Commit();
}

}  // namespace

std::string CatalogFilePath(const std::string& home) {
  return CatalogSiblingPath(home, kCatalogFileName);
}

std::string CatalogSiblingPath(const std::string& home, std::string_view name) {
  return JoinPath({home, name});
}

std::span<const ColumnGroup> ConUpgradeGroups() {
  return kConGroups;
}
std::span<const ColumnGroup> SettingsUpgradeGroups() {
  return kSettingsGroups;
}
std::span<const ColumnGroup> TasksUpgradeGroups() {
  return kTasksGroups;
}
ColumnGroup LogAddedColumns() {
  return kLogAdded;
}
// CreateMissingTables does not create AUTOUPDATES; a caller that wants the table can pass these
// columns to CreateTableStatement.
ColumnGroup AutoUpdatesColumns() {
  return kAutoUpdates;
}

// The kLookup columns give, leaving aside identifier quoting, (ID INTEGER, Text TEXT). An empty
// group would give empty parentheses, which SQLite rejects, so at least one column is required.
std::string CreateTableStatement(std::string_view table, ColumnGroup columns) {
  std::string sql = "CREATE TABLE " + sql::QuoteIdentifier(table) + " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) sql += ", ";
    sql += ColumnDeclaration(columns[i]);
  }
  return sql + ")";
}

// Table and column names match without regard to case, and the first match wins. The pointer
// refers to a constant definition and needs no release; an unknown table or column gives nullptr,
// which FitToColumn accepts.
const ColumnDef* FindColumnDef(std::string_view table, std::string_view column) {
  for (const TableColumns& t : AllColumns()) {
    if (!SameTextNoCase(t.table, table)) continue;
    for (ColumnGroup group : t.groups)
      for (const ColumnDef& c : group)
        if (SameTextNoCase(c.name, column)) return &c;
  }
  return nullptr;
}

// Cuts a text to the column's length in UTF-8 characters, not bytes, and never inside a character.
// With length 3, "żółw" takes 2+2+2+1 bytes; the fourth character starts at byte 6, so the first 6
// bytes, "żół", are returned. Text for a null column or for a type other than kText, memo
// included, comes back whole.
std::string FitToColumn(const ColumnDef* column, std::string_view text) {
  if (!column || column->type != T::kText) return std::string(text);
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 &&
        ++chars > static_cast<size_t>(column->length))
      return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// The LEVEL entry of kCon3 gives LEVEL INTEGER DEFAULT 4, apart from quoting. An empty fallback
// writes no DEFAULT clause, so rows that omit the column get NULL, or are refused if the column is
// required.
std::string ColumnDeclaration(const ColumnDef& column) {
  std::string sql = sql::QuoteIdentifier(column.name) + " " + std::string(TypeName(column.type));
  if (column.required) sql += " NOT NULL";
  if (column.nocase) sql += " COLLATE NOCASE";
  if (!column.fallback.empty()) sql += " DEFAULT " + std::string(column.fallback);
  return sql;
}

// Expects a database without these tables: the statements have no IF NOT EXISTS, so a second call
// fails on CON. The single transaction keeps a failure partway from committing just some of the
// tables. The later columns are not included and come from the upgrade groups.
void CreateBaseTables(sql::Database& db) {
  sql::Transaction tx(db);
  db.Exec(CreateTableStatement(kTableCon, kConBase));
  // The index makes station names unique without regard to case, so PC1 and pc1 cannot both exist.
  // SQLite's NOCASE folds ASCII letters only; names differing in the case of a letter such as Ł
  // still count as different.
  db.Exec("CREATE UNIQUE INDEX IdxName ON CON (NAME COLLATE NOCASE)");
  db.Exec(CreateTableStatement(kTableSto, kStoBase));
  db.Exec(CreateTableStatement(kTableSettings, kSettingsBase));
  db.Exec(CreateTableStatement(kTableLog, kLogBase));
  tx.Commit();
}

// Can be called again without harm, since tables already present are skipped. Each missing table
// is committed on its own, so a failure keeps the ones made before it and a later call continues
// from there.
void CreateMissingTables(sql::Database& db) {
  if (!db.TableExists(kTableTasks)) {
    sql::Transaction tx(db);
    // A new Tasks table gets the base columns alone; those in kTasksGroups still have to be added
    // through AddMissingColumns. The index is created along with the table, so an existing Tasks
    // table gets none here.
    db.Exec(CreateTableStatement(kTableTasks, kTasksBase));
    db.Exec("CREATE INDEX IF NOT EXISTS IdxTasksStation ON Tasks (StationName COLLATE NOCASE)");
    tx.Commit();
  }
  CreateTableIfMissing(db, kTableAlerts, kAlerts);
  CreateLookupTable(db, "LAlerts", kLAlertsRows, true);
  CreateLookupTable(db, "LRepJobsSummary", kPeriodRows, true);
  CreateLookupTable(db, "LRepJobsUn", kOverdueRows, false);
  CreateLookupTable(db, "LRepJobsStats", kPeriodRows, true);
}

// Adds the absent columns in group order, at the end of the table; existing rows then read the
// default, or NULL where there is none. It opens no transaction, so a caller that needs all or
// nothing must supply one. Repeating it after an interruption adds just what is still absent. The
// result is true if at least one column was added, and false for an empty group or a table already
// up to date.
bool AddMissingColumns(sql::Database& db, std::string_view table, ColumnGroup group) {
  bool added = false;
  for (const ColumnDef& column : group) {
    if (db.HasColumn(table, column.name)) continue;
    db.Exec("ALTER TABLE " + sql::QuoteIdentifier(table) + " ADD COLUMN " +
            ColumnDeclaration(column));
    added = true;
  }
  return added;
}

}  // namespace vtx
