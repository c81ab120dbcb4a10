#include "server/catalog/catalog_layer.h"

#include "base/comma_text.h"
#include "common/settings_cipher.h"
#include "server/catalog/backup_log_queries.h"
#include "server/catalog/catalog_schema.h"
#include "server/catalog/catalog_tasks.h"
#include "server/catalog/settings_row.h"

namespace vtx {
namespace {

// The prefix is joined with a suffix to form a column name, as in REPDisc + MODE = REPDiscMODE.
std::string_view ReplicationPrefix(ReplicationKind kind) {
  switch (kind) {
    case ReplicationKind::kRemote:
      return "REPREMOTE";
    case ReplicationKind::kDisc:
      return "REPDisc";
    case ReplicationKind::kTape:
      return "REPTape";
  }
  // Reached only by a value outside the enumerators, which is then treated as remote.
  return "REPREMOTE";
}

// Gives the columns REPREMOTEPATH, REPDiscDEVICE and REPTapeDEVICE.
std::string_view ReplicationTarget(ReplicationKind kind) {
  return kind == ReplicationKind::kRemote ? "PATH" : "DEVICE";
}

// A list written before the list was protected: enciphered lists are Base64, which has no
// comma, quote or blank, while a list of whole triples always has commas between its items.
bool IsUnprotectedPasswordList(const std::string& stored) {
  if (stored.find_first_of(", \"") == std::string::npos) return false;
  // A list of six items passes as two triples. One of four does not, and is left to the
  // deciphering path.
  const size_t items = ReadCommaText(stored).size();
  return items > 0 && items % 3 == 0;
}

std::string Column(std::string_view prefix, std::string_view name) {
  return std::string(prefix) + std::string(name);
}

// Applied both when reading and when writing, so a longer text already in the table is also cut on
// its way out. The limit counts bytes.
std::string CutCommands(std::string_view text) {
  return std::string(text.substr(0, kWorkerCommandsMaxLength));
}

int32_t Int32(const sql::Value& v) {
  return static_cast<int32_t>(sql::AsInteger(v));
}

// The station-wide columns of the settings record, in the order LoadSettings reads them and
// SaveSettings writes them.
constexpr std::string_view kSettingsColumns[] = {"Active",
                                                 "DESCRIPT",
                                                 "BACKUPLOCKED",
                                                 "BACKUPLOCKEDCANSUSPEND",
                                                 "BACKUPLOCKEDCANCANCEL",
                                                 "BACKUPLOCKEDCANDELAY",
                                                 "BackupOnShutdownCanUserCancel",
                                                 "TIMESYNC",
                                                 "FRAGTHRESHOLD",
                                                 "FRAGSIZE",
                                                 "LASTTERM",
                                                 "NEXTTERM",
                                                 "NextTaskName",
                                                 "RESENDINTERVAL",
                                                 "READTIMEOUT",
                                                 "SENDBUFFERSIZE",
                                                 "RECONNECTINTERVAL",
                                                 "CACHESIZE",
                                                 "BACKUPONSHUTDOWN",
                                                 "CUSTOMBLOCKSIZE",
                                                 "LEVEL",
                                                 "PRIORITY",
                                                 "READRETRY",
                                                 "READRETRYDELAY",
                                                 "Commands",
                                                 "SpeedLimit",
                                                 "SpeedLimitPeriodStart",
                                                 "SpeedLimitPeriodStop",
                                                 "SpeedLimitExceptCase",
                                                 "NetworkWarnings"};

// Position n here must belong to position n of kSettingsColumns. SetFields compares only the two
// lengths, so swapped entries would go unnoticed into the wrong columns. A new setting needs an
// entry in the column list, here and in SettingsFromValues.
std::vector<sql::Value> SettingsValues(const TSettings& s) {
  const TWorkerSettings& w = s.Worker;
  return {int64_t{s.Active},
          FitToColumn(FindColumnDef(kTableCon, "DESCRIPT"), s.DESCRIPT),
          int64_t{s.BACKUPLOCKED},
          int64_t{s.BACKUPLOCKEDCANSUSPEND},
          int64_t{s.BACKUPLOCKEDCANCANCEL},
          int64_t{s.BACKUPLOCKEDCANDELAY},
          int64_t{s.BackupOnShutdownCanUserCancel},
          int64_t{s.TIMESYNC},
          int64_t{s.FRAGTHRESHOLD},
          int64_t{s.FRAGSIZE},
          s.Terms.LastTerm,
          s.Terms.NextTerm,
          FitToColumn(FindColumnDef(kTableCon, "NextTaskName"), s.Terms.NextTaskName),
          int64_t{w.RESENDINTERVAL},
          int64_t{w.READTIMEOUT},
          int64_t{w.SENDBUFFERSIZE},
          int64_t{w.RECONNECTINTERVAL},
          int64_t{w.CACHESIZE},
          int64_t{w.BACKUPONSHUTDOWN},
          int64_t{w.CUSTOMBLOCKSIZE},
          int64_t{w.LEVEL},
          int64_t{w.PRIORITY},
          int64_t{w.READRETRY},
          int64_t{w.READRETRYDELAY},
          CutCommands(w.COMMANDS),
          int64_t{s.SpeedLimit.SpeedLimit},
          s.SpeedLimit.SpeedLimitPeriodStart,
          s.SpeedLimit.SpeedLimitPeriodStop,
          int64_t{s.SpeedLimit.SpeedLimitExceptCase},
          int64_t{s.NetworkWarnings}};
}

// Expects all 30 values in the order of kSettingsColumns, 0 for Active up to 29 for
// NetworkWarnings. The indexes are not checked against the size of the vector.
TSettings SettingsFromValues(const std::vector<sql::Value>& v) {
  TSettings s;
  s.Active = sql::AsBool(v[0]);
  s.DESCRIPT = sql::AsText(v[1]);
  s.BACKUPLOCKED = sql::AsBool(v[2]);
  s.BACKUPLOCKEDCANSUSPEND = sql::AsBool(v[3]);
  s.BACKUPLOCKEDCANCANCEL = sql::AsBool(v[4]);
  s.BACKUPLOCKEDCANDELAY = sql::AsBool(v[5]);
  s.BackupOnShutdownCanUserCancel = sql::AsBool(v[6]);
  s.TIMESYNC = sql::AsBool(v[7]);
  s.FRAGTHRESHOLD = Int32(v[8]);
  s.FRAGSIZE = Int32(v[9]);
  s.Terms.LastTerm = sql::AsReal(v[10]);
  s.Terms.NextTerm = sql::AsReal(v[11]);
  s.Terms.NextTaskName = sql::AsText(v[12]);
  TWorkerSettings& w = s.Worker;
  // Starts from the defaults, so that a worker field without a column below still has a defined
  // value.
  w = TWorkerSettings{};
  w.RESENDINTERVAL = Int32(v[13]);
  w.READTIMEOUT = Int32(v[14]);
  w.SENDBUFFERSIZE = Int32(v[15]);
  w.RECONNECTINTERVAL = Int32(v[16]);
  w.CACHESIZE = Int32(v[17]);
  // Any positive number counts as on: a stored 5 becomes 1, and 0 or -1 becomes 0.
  w.BACKUPONSHUTDOWN = sql::AsInteger(v[18]) > 0 ? 1 : 0;
  // The record holds this flag twice but the table only once. SettingsValues writes the station's
  // copy, so a change made only in the worker's copy is not saved.
  w.BackupOnShutdownCanUserCancel = s.BackupOnShutdownCanUserCancel ? 1 : 0;
  w.CUSTOMBLOCKSIZE = Int32(v[19]);
  w.LEVEL = Int32(v[20]);
  w.PRIORITY = Int32(v[21]);
  w.READRETRY = Int32(v[22]);
  w.READRETRYDELAY = Int32(v[23]);
  w.COMMANDS = CutCommands(sql::AsText(v[24]));
  s.SpeedLimit.SpeedLimit = Int32(v[25]);
  s.SpeedLimit.SpeedLimitPeriodStart = sql::AsReal(v[26]);
  s.SpeedLimit.SpeedLimitPeriodStop = sql::AsReal(v[27]);
  s.SpeedLimit.SpeedLimitExceptCase = Int32(v[28]);
  s.NetworkWarnings = sql::AsBool(v[29]);
  return s;
}

// Built from the same array that SaveSettings uses for its names, which keeps the positions in the
// SELECT result aligned with the indexes above.
std::string ColumnList() {
  std::string list;
  for (std::string_view c : kSettingsColumns)
    list += (list.empty() ? "" : ", ") + sql::QuoteIdentifier(c);
  return list;
}

}  // namespace

// ---- Stations -------------------------------------------------------------------------

bool TVTXDBAbstractionLayer::SelectStation(std::string_view name) {
  return database_.SelectStation(name);
}

std::string TVTXDBAbstractionLayer::SelectedName() {
  return database_.SelectedName();
}

void TVTXDBAbstractionLayer::AddStation(std::string_view name) {
  // A row is added only while the current filter matches none, as after selecting a name the
  // catalog does not have yet. The filter itself is not changed here.
  database_.SetStationFields({"NAME"}, {std::string(name)}, true);
}

// The tasks and the CON row go in one transaction, so no task is left behind without its station.
// The filter stays as it was and simply matches nothing afterwards, so later station calls report
// that none is selected.
void TVTXDBAbstractionLayer::DeleteStation() {
  database_.RequireSelected();
  // The stored spelling is taken before anything is deleted; afterwards it could no longer be
  // looked up.
  const std::string station = database_.SelectedName();
  sql::Database& db = database_.Connection();
  sql::Transaction tx(db);
  DeleteStationTasks(db, station);
  auto s = db.Prepare("DELETE FROM CON WHERE FOLDNAME(NAME) = FOLDNAME(?)");
  s.Bind(1, station);
  s.Run();
  tx.Commit();
}

std::optional<std::string> TVTXDBAbstractionLayer::StationAfter(
    const std::optional<std::string>& name) {
  // Walks the stations by name instead of holding a query open, so rows may be added or deleted
  // between two calls. With BIURO and PC1 stored, no name gives BIURO, BIURO gives PC1, and PC1
  // gives nothing. Rows with an empty name are skipped, and the selection is not touched.
  constexpr std::string_view kFirst =
      "SELECT NAME FROM CON WHERE NAME <> '' ORDER BY NAME COLLATE NOCASE LIMIT 1";
  // The comparison has to use the same collation as the ordering; otherwise a name in another case
  // could be repeated or passed over.
  constexpr std::string_view kAfter =
      "SELECT NAME FROM CON WHERE NAME <> '' AND NAME > ? COLLATE NOCASE "
      "ORDER BY NAME COLLATE NOCASE LIMIT 1";
  auto query = database_.Connection().Prepare(name ? kAfter : kFirst);
  if (name) query.Bind(1, *name);
  if (!query.Step()) return std::nullopt;
  return query.Text(0);
}

// ---- Station columns -------------------------------------------------------------------

int32_t TVTXDBAbstractionLayer::StationInt(std::string_view column) {
  // Each call runs its own lookup and query through Field and throws when no station is selected.
  return Int32(database_.Field(column));
}

bool TVTXDBAbstractionLayer::StationBool(std::string_view column) {
  return sql::AsBool(database_.Field(column));
}

bool TVTXDBAbstractionLayer::Active() {
  return StationBool("Active");
}

bool TVTXDBAbstractionLayer::Displayed() {
  return StationBool("DISPLAY");
}

bool TVTXDBAbstractionLayer::TimeSync() {
  return StationBool("TIMESYNC");
}

bool TVTXDBAbstractionLayer::NetworkWarnings() {
  return StationBool("NetworkWarnings");
}

TSpeedLimit TVTXDBAbstractionLayer::SpeedLimit() {
  TSpeedLimit limit;
  limit.SpeedLimit = StationInt("SpeedLimit");
  limit.SpeedLimitPeriodStart = sql::AsReal(database_.Field("SpeedLimitPeriodStart"));
  limit.SpeedLimitPeriodStop = sql::AsReal(database_.Field("SpeedLimitPeriodStop"));
  limit.SpeedLimitExceptCase = StationInt("SpeedLimitExceptCase");
  return limit;
}

void TVTXDBAbstractionLayer::SetSpeedLimit(const TSpeedLimit& limit) {
  // Needed because SetFields, when not allowed to add a row, returns silently without a selection;
  // here the caller gets an error instead.
  database_.RequireSelected();
  database_.SetStationFields(
      {"SpeedLimit", "SpeedLimitPeriodStart", "SpeedLimitPeriodStop", "SpeedLimitExceptCase"},
      {int64_t{limit.SpeedLimit}, limit.SpeedLimitPeriodStart, limit.SpeedLimitPeriodStop,
       int64_t{limit.SpeedLimitExceptCase}},
      false);
}

// Reads column by column, without the tasks and the other settings. Its conversions have to stay
// the same as those in SettingsFromValues, or the two ways of loading a station would disagree.
TWorkerSettings TVTXDBAbstractionLayer::WorkerSettings() {
  TWorkerSettings w;
  w.RESENDINTERVAL = StationInt("RESENDINTERVAL");
  w.READTIMEOUT = StationInt("READTIMEOUT");
  w.SENDBUFFERSIZE = StationInt("SENDBUFFERSIZE");
  w.RECONNECTINTERVAL = StationInt("RECONNECTINTERVAL");
  w.CACHESIZE = StationInt("CACHESIZE");
  // Reduced to 0 or 1, as in the whole record.
  w.BACKUPONSHUTDOWN = StationInt("BACKUPONSHUTDOWN") > 0 ? 1 : 0;
  w.BackupOnShutdownCanUserCancel = StationBool("BackupOnShutdownCanUserCancel") ? 1 : 0;
  w.CUSTOMBLOCKSIZE = StationInt("CUSTOMBLOCKSIZE");
  w.LEVEL = StationInt("LEVEL");
  w.PRIORITY = StationInt("PRIORITY");
  w.READRETRY = StationInt("READRETRY");
  w.READRETRYDELAY = StationInt("READRETRYDELAY");
  w.COMMANDS = CutCommands(sql::AsText(database_.Field("Commands")));
  return w;
}

// ---- Whole records ---------------------------------------------------------------------

TSettings TVTXDBAbstractionLayer::LoadSettings() {
  // Checked up front, so that a missing station gives the usual error and not a record of
  // defaults.
  database_.RequireSelected();
  const std::string station = database_.SelectedName();
  auto s = database_.Connection().Prepare("SELECT " + ColumnList() +
                                          " FROM CON WHERE FOLDNAME(NAME) = FOLDNAME(?)");
  s.Bind(1, station);
  // The row can disappear between the check and this query; asking again then raises the same
  // error as before.
  if (!s.Step()) database_.RequireSelected();
  std::vector<sql::Value> values;
  // The values keep the order of the SELECT list, which is what SettingsFromValues indexes by.
  for (int i = 0; i < s.ColumnCount(); ++i) values.push_back(s.ValueAt(i));
  TSettings settings = SettingsFromValues(values);
  settings.Tasks = ReadStationTasks(database_.Connection(), station);
  return settings;
}

// Columns and tasks are saved together or not at all. The terms are written as the record holds
// them; they are not computed again from the tasks, as UpdateTerms does.
void TVTXDBAbstractionLayer::SaveSettings(const TSettings& settings) {
  database_.RequireSelected();
  sql::Transaction tx(database_.Connection());
  std::vector<std::string> names(std::begin(kSettingsColumns), std::end(kSettingsColumns));
  database_.SetStationFields(names, SettingsValues(settings), false);
  // Opens its own transaction inside this one, so sql::Transaction has to allow nesting.
  ReplaceTasks(settings.Tasks);
  tx.Commit();
}

TPatternList TVTXDBAbstractionLayer::Patterns() {
  // A leading dot marks a pattern, which is otherwise an ordinary CON row with its own tasks.
  auto s = database_.Connection().Prepare(
      "SELECT NAME FROM CON WHERE substr(NAME, 1, 1) = '.' ORDER BY NAME COLLATE NOCASE");
  std::vector<std::string> names;
  while (s.Step()) names.push_back(s.Text(0));
  // Loading a pattern needs it selected, so the caller's filter is put aside. It is copied as it
  // stands, even when it is unset or matches no row, so that the caller finds exactly what it had.
  const auto previous = database_.FilterName();
  TPatternList patterns;
  for (const std::string& name : names) {
    // Passes over a name that has gone since the query, or that matches more than one row when
    // case is ignored.
    if (!database_.SelectStation(name)) continue;
    // The dot is dropped from the name given out: .Biuro is listed as Biuro.
    patterns.push_back({name.substr(1), LoadSettings()});
  }
  database_.SetFilter(previous);
  return patterns;
}

// ---- Tasks -----------------------------------------------------------------------------

TTaskList TVTXDBAbstractionLayer::LoadTasks() {
  return database_.LoadTasks();
}

TTask TVTXDBAbstractionLayer::FindTask(std::string_view name) {
  return database_.FindTask(name);
}

void TVTXDBAbstractionLayer::SaveTask(const TTask& task) {
  database_.SaveTask(task);
}

// The station's rows are deleted and then added again in list order, so that order becomes the
// table order LoadTasks returns. A task without a name is skipped by SaveTask, and a name that
// occurs twice ends as one row with the later content.
void TVTXDBAbstractionLayer::ReplaceTasks(const TTaskList& tasks) {
  database_.RequireSelected();
  // The stored spelling is used for the deletion, not the text the caller selected with.
  const std::string station = database_.SelectedName();
  sql::Database& db = database_.Connection();
  sql::Transaction tx(db);
  DeleteStationTasks(db, station);
  for (const TTask& task : tasks) database_.SaveTask(task);
  tx.Commit();
}

void TVTXDBAbstractionLayer::UpdateTerms(std::string_view task_name, bool shutdown) {
  database_.UpdateTerms(task_name, shutdown);
}

bool TVTXDBAbstractionLayer::SaveDiffCount(std::string_view station, std::string_view task,
                                           int32_t diff_count) {
  // Without the qualifier the name would mean this member, which takes no database argument.
  return vtx::SaveDiffCount(database_, station, task, diff_count);
}

// ---- Archive store ---------------------------------------------------------------------

std::string TVTXDBAbstractionLayer::GetDestationFolder() {
  // The lowest rowid is also the row SetFields updates, so a path that has been set is the one
  // read back.
  auto s = database_.Connection().Prepare("SELECT PATH FROM STO ORDER BY rowid LIMIT 1");
  std::string path = s.Step() ? s.Text(0) : std::string();
  // A missing row and an empty path are treated alike: the caller either gets a usable text or an
  // exception.
  if (path.empty())
    throw EVTXDBAbstractionLayer(
        "TVTXDBAbstractionLayer.GetDestationFolder: Pusta ścieżka docelowa");
  return path;
}

// Does its own query and has its own error text, so a message tells which of the two calls met the
// empty path.
std::string TVTXDBAbstractionLayer::GetDestationFolderQuoted() {
  auto s = database_.Connection().Prepare("SELECT PATH FROM STO ORDER BY rowid LIMIT 1");
  std::string path = s.Step() ? s.Text(0) : std::string();
  if (path.empty()) throw EVTXDBAbstractionLayer("Błąd wewnętrzny GDF01 - Pusta scieżka docelowa!");
  return "\"" + path + "\"";
}

void TVTXDBAbstractionLayer::SetDestationFolder(std::string_view path) {
  // An empty path is ignored and the present folder stays in force.
  if (path.empty()) return;
  // Adding is allowed, so the first call on an empty table creates the row.
  database_.SetFields(kTableSto, {"PATH"}, {std::string(path)}, true);
}

// ---- Archive passwords -----------------------------------------------------------------

std::string TVTXDBAbstractionLayer::GetZipPasswords() {
  // Reading can also write: a list still stored in plain form is returned as it is and stored
  // again enciphered, so the next read takes the deciphering path. The caller therefore needs the
  // same write access as for a setter.
  const std::string stored = GetSettingText(database_, "ZIPPWD");
  if (!IsUnprotectedPasswordList(stored)) return EncryptSettingText(stored, kKeyNone, false);
  // Protected on its first read; the passwords are the same either way.
  SetZipPasswords(stored);
  return stored;
}

void TVTXDBAbstractionLayer::SetZipPasswords(std::string_view list) {
  // The last argument gives the direction: true enciphers here, false deciphers in
  // GetZipPasswords. Both calls must pass the same key, or the stored list cannot be read back.
  SetSettingText(database_, "ZIPPWD", EncryptSettingText(list, kKeyNone, true));
}

std::vector<std::string> TVTXDBAbstractionLayer::ZipPasswordElements() {
  return ReadCommaText(GetZipPasswords());
}

// The current password is the first item of the first triple; an empty list gives an empty string,
// not an error.
std::string TVTXDBAbstractionLayer::CurrentPassword() {
  std::vector<std::string> elements = ZipPasswordElements();
  return elements.empty() ? std::string() : elements.front();
}

std::string TVTXDBAbstractionLayer::Passwords() {
  std::vector<std::string> elements = ZipPasswordElements(), passwords;
  // Only the first item of each triple is a password: from a,b,c,d,e,f the result holds a and d.
  for (size_t i = 0; i < elements.size(); i += 3) passwords.push_back(elements[i]);
  return WriteCommaText(passwords);
}

// ---- Replication -----------------------------------------------------------------------

ReplicationSettings TVTXDBAbstractionLayer::GetReplication(ReplicationKind kind) {
  const std::string_view p = ReplicationPrefix(kind);
  ReplicationSettings r;
  r.mode = GetSettingInt(database_, Column(p, "MODE"));
  // The column holds an integer but the schedule keeps its kind in one byte, so values above 255
  // would lose their upper bits.
  r.schedule.kind = static_cast<uint8_t>(GetSettingInt(database_, Column(p, "SCHEDTYPE")));
  r.schedule.data = GetSettingInt(database_, Column(p, "SCHEDDATA"));
  r.schedule.time = sql::AsReal(GetSettingValue(database_, Column(p, "SCHEDTIME")));
  r.next_term = sql::AsReal(GetSettingValue(database_, Column(p, "SCHEDNextTerm")));
  r.target = GetSettingText(database_, Column(p, ReplicationTarget(kind)));
  return r;
}

void TVTXDBAbstractionLayer::SetReplication(ReplicationKind kind, const ReplicationSettings& r) {
  const std::string_view p = ReplicationPrefix(kind);
  // The six columns go out in one statement, so a reader never meets a new mode with an old
  // schedule. The settings row is added if the table has none.
  database_.SetFields(
      kTableSettings,
      {Column(p, "MODE"), Column(p, "SCHEDTYPE"), Column(p, "SCHEDDATA"), Column(p, "SCHEDTIME"),
       Column(p, "SCHEDNextTerm"), Column(p, ReplicationTarget(kind))},
      {int64_t{r.mode}, int64_t{r.schedule.kind}, int64_t{r.schedule.data}, r.schedule.time,
       r.next_term, r.target},
      true);
}

std::string TVTXDBAbstractionLayer::GetRemotePath() {
  return GetSettingText(database_, "REPREMOTEPATH");
}

// ---- Network resources ---------------------------------------------------------------

std::string TVTXDBAbstractionLayer::NetworkResources() {
  return GetSettingSecretBlob(database_, "NetworkRes");
}

void TVTXDBAbstractionLayer::SetNetworkResources(std::string_view comma_text) {
  SetSettingSecretBlob(database_, "NetworkRes", comma_text);
}

// ---- Options ---------------------------------------------------------------------------

std::string TVTXDBAbstractionLayer::ScriptCode() {
  // Kept through the secret-blob helpers; the setter has to use the matching one, as a value
  // written as plain text would not come back from here.
  return GetSettingSecretBlob(database_, "ScriptCode");
}

void TVTXDBAbstractionLayer::SetScriptCode(std::string_view code) {
  SetSettingSecretBlob(database_, "ScriptCode", code);
}

std::string TVTXDBAbstractionLayer::ScriptLanguage() {
  return GetSettingText(database_, "ScriptLang");
}

void TVTXDBAbstractionLayer::SetScriptLanguage(std::string_view language) {
  SetSettingText(database_, "ScriptLang", language);
}

int32_t TVTXDBAbstractionLayer::SpeedLimitMegabits() {
  // The switch goes first: a value left in SpeedLimitValue has no effect while the limit is off,
  // and 0 is returned.
  if (!GetSettingBool(database_, "SpeedLimitEnabled")) return 0;
  return GetSettingInt(database_, "SpeedLimitValue");
}

// ---- Event log -------------------------------------------------------------------------

void TVTXDBAbstractionLayer::Log(std::string_view station, int32_t level, std::string_view text,
                                 std::string_view task_name, int32_t extra, int32_t kind) {
  database_.Log(station, level, text, task_name, extra, kind);
}

// The text comes last here but third in Log. A pseudo-station leaves the current selection alone,
// and a name the catalog does not know is still logged, because the result of the selection is not
// looked at.
void TVTXDBAbstractionLayer::LogAs(std::string_view station, int32_t level,
                                   std::string_view task_name, int32_t extra, int32_t kind,
                                   std::string_view text) {
  // A real station is selected first, so that the object stays on it for what follows.
  if (!IsPseudoStation(station)) database_.SelectStation(station);
  database_.Log(station, level, text, task_name, extra, kind);
}

std::optional<std::string> TVTXDBAbstractionLayer::LastStatisticsLine(std::string_view station,
                                                                      std::string_view task) {
  // The qualifier reaches the free function, which takes the database as its first argument and is
  // hidden by this member.
  return vtx::LastStatisticsLine(database_, station, task);
}

int64_t TVTXDBAbstractionLayer::CountBackupProblems(std::string_view station, std::string_view task,
                                                    TDateTime since) {
  return vtx::CountBackupProblems(database_, station, task, since);
}

}  // namespace vtx
