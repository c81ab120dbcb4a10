#include "server/catalog/catalog_layer.h"

#include "base/comma_text.h"
#include "base/text_format.h"
#include "common/settings_cipher.h"
#include "server/catalog/catalog_schema.h"
#include "server/catalog/catalog_tasks.h"

namespace vtx {
namespace {

std::string_view ReplicationPrefix(TReplicationKind kind) {
  switch (kind) {
    case TReplicationKind::kRemote:
      return "REPREMOTE";
    case TReplicationKind::kDisc:
      return "REPDisc";
    case TReplicationKind::kTape:
      return "REPTape";
  }
  return "REPREMOTE";
}

std::string_view ReplicationTarget(TReplicationKind kind) {
  return kind == TReplicationKind::kRemote ? "PATH" : "DEVICE";
}

std::string Column(std::string_view prefix, std::string_view name) {
  return std::string(prefix) + std::string(name);
}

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
  w = TWorkerSettings{};
  w.RESENDINTERVAL = Int32(v[13]);
  w.READTIMEOUT = Int32(v[14]);
  w.SENDBUFFERSIZE = Int32(v[15]);
  w.RECONNECTINTERVAL = Int32(v[16]);
  w.CACHESIZE = Int32(v[17]);
  w.BACKUPONSHUTDOWN = sql::AsInteger(v[18]) > 0 ? 1 : 0;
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

std::string ColumnList() {
  std::string list;
  for (std::string_view c : kSettingsColumns)
    list += (list.empty() ? "" : ", ") + sql::QuoteIdentifier(c);
  return list;
}

}  // namespace

// ---- Station columns -------------------------------------------------------------------

int32_t TVTXDBAbstractionLayer::StationInt(std::string_view column) {
  return Int32(Field(column));
}
bool TVTXDBAbstractionLayer::StationBool(std::string_view column) {
  return sql::AsBool(Field(column));
}
TDateTime TVTXDBAbstractionLayer::StationReal(std::string_view column) {
  return sql::AsReal(Field(column));
}
std::string TVTXDBAbstractionLayer::StationText(std::string_view column) {
  return sql::AsText(Field(column));
}

void TVTXDBAbstractionLayer::SetStation(std::string_view column, sql::Value value) {
  RequireSelected();
  SetStationFields({std::string(column)}, {std::move(value)}, false);
}
void TVTXDBAbstractionLayer::SetStationInt(std::string_view column, const int32_t& value) {
  SetStation(column, int64_t{value});
}
void TVTXDBAbstractionLayer::SetStationBool(std::string_view column, const bool& value) {
  SetStation(column, int64_t{value ? 1 : 0});
}
void TVTXDBAbstractionLayer::SetStationReal(std::string_view column, const TDateTime& value) {
  SetStation(column, value);
}
void TVTXDBAbstractionLayer::SetStationText(std::string_view column, const std::string& value) {
  SetStation(column, value);
}

TSpeedLimit TVTXDBAbstractionLayer::GetSpeedLimit() {
  TSpeedLimit limit;
  limit.SpeedLimit = StationInt("SpeedLimit");
  limit.SpeedLimitPeriodStart = StationReal("SpeedLimitPeriodStart");
  limit.SpeedLimitPeriodStop = StationReal("SpeedLimitPeriodStop");
  limit.SpeedLimitExceptCase = StationInt("SpeedLimitExceptCase");
  return limit;
}

void TVTXDBAbstractionLayer::SetSpeedLimit(const TSpeedLimit& limit) {
  RequireSelected();
  SetStationFields(
      {"SpeedLimit", "SpeedLimitPeriodStart", "SpeedLimitPeriodStop", "SpeedLimitExceptCase"},
      {int64_t{limit.SpeedLimit}, limit.SpeedLimitPeriodStart, limit.SpeedLimitPeriodStop,
       int64_t{limit.SpeedLimitExceptCase}},
      false);
}

std::string TVTXDBAbstractionLayer::GetCommands() {
  return CutCommands(StationText("Commands"));
}

void TVTXDBAbstractionLayer::SetCommands(std::string_view commands) {
  SetStation("Commands", CutCommands(commands));
}

TWorkerSettings TVTXDBAbstractionLayer::GetWorkerSettings() {
  TWorkerSettings w;
  w.RESENDINTERVAL = StationInt("RESENDINTERVAL");
  w.READTIMEOUT = StationInt("READTIMEOUT");
  w.SENDBUFFERSIZE = StationInt("SENDBUFFERSIZE");
  w.RECONNECTINTERVAL = StationInt("RECONNECTINTERVAL");
  w.CACHESIZE = StationInt("CACHESIZE");
  w.BACKUPONSHUTDOWN = StationInt("BACKUPONSHUTDOWN") > 0 ? 1 : 0;
  w.BackupOnShutdownCanUserCancel = StationBool("BackupOnShutdownCanUserCancel") ? 1 : 0;
  w.CUSTOMBLOCKSIZE = StationInt("CUSTOMBLOCKSIZE");
  w.LEVEL = StationInt("LEVEL");
  w.PRIORITY = StationInt("PRIORITY");
  w.READRETRY = StationInt("READRETRY");
  w.READRETRYDELAY = StationInt("READRETRYDELAY");
  w.COMMANDS = GetCommands();
  return w;
}

// ---- Archive store ---------------------------------------------------------------------

std::string TVTXDBAbstractionLayer::GetDestationFolder() {
  auto s = Connection().Prepare("SELECT PATH FROM STO ORDER BY rowid LIMIT 1");
  std::string path = s.Step() ? s.Text(0) : std::string();
  if (path.empty())
    throw EVTXDBAbstractionLayer(
        "TVTXDBAbstractionLayer.GetDestationFolder: Pusta ścieżka docelowa");
  return path;
}

std::string TVTXDBAbstractionLayer::GetDestationFolderQuoted() {
  auto s = Connection().Prepare("SELECT PATH FROM STO ORDER BY rowid LIMIT 1");
  std::string path = s.Step() ? s.Text(0) : std::string();
  if (path.empty()) throw EVTXDBAbstractionLayer("Błąd wewnętrzny GDF01 - Pusta scieżka docelowa!");
  return "\"" + path + "\"";
}

void TVTXDBAbstractionLayer::SetDestationFolder(std::string_view path) {
  if (path.empty()) return;
  SetFields(kTableSto, {"PATH"}, {std::string(path)}, true);
}

// ---- Server-wide settings --------------------------------------------------------------

sql::Value TVTXDBAbstractionLayer::Setting(std::string_view column) {
  sql::Database& db = Connection();
  const std::string spelled = db.ColumnSpelling(kTableSettings, column);
  if (spelled.empty())
    throw EVTXDataBase(FormatText("Brak pola %S w tabeli %S.", {column, kTableSettings}));
  auto s = db.Prepare("SELECT " + sql::QuoteIdentifier(spelled) +
                      " FROM SETTINGS ORDER BY rowid LIMIT 1");
  return s.Step() ? s.ValueAt(0) : sql::Value{};
}

void TVTXDBAbstractionLayer::SetSetting(std::string_view column, sql::Value value) {
  SetFields(kTableSettings, {std::string(column)}, {std::move(value)}, true);
}

bool TVTXDBAbstractionLayer::GetSettingBool(std::string_view column) {
  return sql::AsBool(Setting(column));
}
int32_t TVTXDBAbstractionLayer::GetSettingInt(std::string_view column) {
  return Int32(Setting(column));
}
std::string TVTXDBAbstractionLayer::GetSettingText(std::string_view column, bool decipher) {
  std::string text = sql::AsText(Setting(column));
  return decipher ? EncryptSettingText(text, kKeyNone, false) : text;
}
void TVTXDBAbstractionLayer::SetSettingBool(std::string_view column, bool value) {
  SetSetting(column, int64_t{value ? 1 : 0});
}
void TVTXDBAbstractionLayer::SetSettingInt(std::string_view column, int32_t value) {
  SetSetting(column, int64_t{value});
}
void TVTXDBAbstractionLayer::SetSettingText(std::string_view column, std::string_view value) {
  SetSetting(column, std::string(value));
}

std::string TVTXDBAbstractionLayer::GetSettingSecretBlob(std::string_view column) {
  return EncryptSettingText(sql::AsText(Setting(column)), kKeyNone, false);
}

void TVTXDBAbstractionLayer::SetSettingSecretBlob(std::string_view column, std::string_view plain) {
  const std::string sealed = EncryptSettingText(plain, kKeyNone, true);
  SetSetting(column, sql::Blob(sealed.begin(), sealed.end()));
}

TReplicationSettings TVTXDBAbstractionLayer::GetReplication(TReplicationKind kind) {
  const std::string_view p = ReplicationPrefix(kind);
  TReplicationSettings r;
  r.mode = GetSettingInt(Column(p, "MODE"));
  r.schedule.kind = static_cast<uint8_t>(GetSettingInt(Column(p, "SCHEDTYPE")));
  r.schedule.data = GetSettingInt(Column(p, "SCHEDDATA"));
  r.schedule.time = sql::AsReal(Setting(Column(p, "SCHEDTIME")));
  r.next_term = sql::AsReal(Setting(Column(p, "SCHEDNextTerm")));
  r.target = GetSettingText(Column(p, ReplicationTarget(kind)));
  return r;
}

void TVTXDBAbstractionLayer::SetReplication(TReplicationKind kind, const TReplicationSettings& r) {
  const std::string_view p = ReplicationPrefix(kind);
  SetFields(
      kTableSettings,
      {Column(p, "MODE"), Column(p, "SCHEDTYPE"), Column(p, "SCHEDDATA"), Column(p, "SCHEDTIME"),
       Column(p, "SCHEDNextTerm"), Column(p, ReplicationTarget(kind))},
      {int64_t{r.mode}, int64_t{r.schedule.kind}, int64_t{r.schedule.data}, r.schedule.time,
       r.next_term, r.target},
      true);
}

std::string TVTXDBAbstractionLayer::GetRemotePath() {
  std::string path = GetSettingText("REPREMOTEPATH");
  return path.empty() ? "/" : path;
}

std::string TVTXDBAbstractionLayer::GetZipPasswords() {
  return GetSettingText("ZIPPWD", true);
}

void TVTXDBAbstractionLayer::SetZipPasswords(std::string_view list) {
  SetSettingText("ZIPPWD", EncryptSettingText(list, kKeyNone, true));
}

std::vector<std::string> TVTXDBAbstractionLayer::ZipPasswordElements() {
  return ReadCommaText(GetZipPasswords());
}

std::string TVTXDBAbstractionLayer::CurrentPassword() {
  std::vector<std::string> elements = ZipPasswordElements();
  return elements.empty() ? std::string() : elements.front();
}

std::string TVTXDBAbstractionLayer::Passwords() {
  std::vector<std::string> elements = ZipPasswordElements(), passwords;
  for (size_t i = 0; i < elements.size(); i += 3) passwords.push_back(elements[i]);
  return WriteCommaText(passwords);
}

// ---- Whole records ---------------------------------------------------------------------

TSettings TVTXDBAbstractionLayer::LoadSettings() {
  RequireSelected();
  const std::string station = SelectedName();
  auto s =
      Connection().Prepare("SELECT " + ColumnList() + " FROM CON WHERE NAME = ? COLLATE NOCASE");
  s.Bind(1, station);
  if (!s.Step()) RequireSelected();
  std::vector<sql::Value> values;
  for (int i = 0; i < s.ColumnCount(); ++i) values.push_back(s.ValueAt(i));
  TSettings settings = SettingsFromValues(values);
  settings.Tasks = ReadStationTasks(Connection(), station);
  return settings;
}

void TVTXDBAbstractionLayer::SaveSettings(const TSettings& settings) {
  RequireSelected();
  sql::Database& db = Connection();
  sql::Transaction tx(db);
  std::vector<std::string> names(std::begin(kSettingsColumns), std::end(kSettingsColumns));
  SetStationFields(names, SettingsValues(settings), false);
  ReplaceTasks(settings.Tasks);
  tx.Commit();
}

void TVTXDBAbstractionLayer::ReplaceTasks(const TTaskList& tasks) {
  RequireSelected();
  const std::string station = SelectedName();
  sql::Database& db = Connection();
  sql::Transaction tx(db);
  DeleteStationTasks(db, station);
  for (const TTask& task : tasks) SaveTask(task);
  tx.Commit();
}

TPatternList TVTXDBAbstractionLayer::Patterns() {
  auto s = Connection().Prepare(
      "SELECT NAME FROM CON WHERE substr(NAME, 1, 1) = '.' ORDER BY NAME COLLATE NOCASE");
  std::vector<std::string> names;
  while (s.Step()) names.push_back(s.Text(0));
  const auto previous = FilterName();
  TPatternList patterns;
  for (const std::string& name : names) {
    if (!SelectStation(name)) continue;
    patterns.push_back({name.substr(1), LoadSettings()});
  }
  SetFilter(previous);
  return patterns;
}

// ---- Stations one by one ---------------------------------------------------------------

void TVTXDBAbstractionLayer::SelectAt(size_t index) {
  cursor_ = index;
  if (!Eof()) SelectStation(cursor_names_[cursor_]);
}

void TVTXDBAbstractionLayer::First() {
  auto s = Connection().Prepare("SELECT NAME FROM CON ORDER BY NAME COLLATE NOCASE");
  cursor_names_.clear();
  while (s.Step()) cursor_names_.push_back(s.Text(0));
  SelectAt(0);
}

void TVTXDBAbstractionLayer::Next() {
  SelectAt(cursor_ + 1);
}

bool TVTXDBAbstractionLayer::IsPattern() {
  return IsTemplateName(SelectedName());
}

void TVTXDBAbstractionLayer::DeleteStation() {
  RequireSelected();
  const std::string station = SelectedName();
  sql::Database& db = Connection();
  sql::Transaction tx(db);
  DeleteStationTasks(db, station);
  auto s = db.Prepare("DELETE FROM CON WHERE NAME = ? COLLATE NOCASE");
  s.Bind(1, station);
  s.Run();
  tx.Commit();
}

void TVTXDBAbstractionLayer::LogAs(std::string_view station, int32_t level,
                                   std::string_view task_name, int32_t extra, int32_t kind,
                                   std::string_view text) {
  // A real station is selected first, so that the object stays on it for what follows.
  if (!IsPseudoStation(station)) SelectStation(station);
  Log(station, level, text, task_name, extra, kind);
}

std::string TVTXDBAbstractionLayer::StationNamesText() {
  auto s = Connection().Prepare(
      "SELECT NAME FROM CON WHERE NAME <> '' AND substr(NAME, 1, 1) <> '.' ORDER BY rowid");
  std::string names;
  while (s.Step()) names += (names.empty() ? "" : ",") + s.Text(0);
  return names;
}

}  // namespace vtx
