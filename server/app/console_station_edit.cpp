#include "server/app/console_station_edit.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>

#include "base/comma_text.h"
#include "base/errors.h"
#include "base/strings.h"
#include "base/text_format.h"
#include "common/archive/archive_store.h"
#include "platform/file_io.h"
#include "server/app/console_worker_pages.h"
#include "server/catalog/sqlite.h"
#include "server/model/station_settings.h"
#include "server/model/task_helper.h"
#include "server/model/task_names.h"
#include "server/model/task_terms.h"

namespace vtx {
namespace {

std::string TimeText(TDateTime term) {
  const int minutes = static_cast<int>(std::lround((term - std::floor(term)) * 24 * 60)) % 1440;
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
  return text;
}

TDateTime ParseTime(const std::string& text) {
  int hours = -1, minutes = -1;
  char rest = 0;
  if (std::sscanf(text.c_str(), "%2d:%2d%c", &hours, &minutes, &rest) != 2 || hours < 0 ||
      hours > 23 || minutes < 0 || minutes > 59)
    throw EVTXBase(FormatText("Niepoprawna godzina terminu: %S (oczekiwano GG:MM).", {text}));
  return (hours * 60 + minutes) / 1440.0;
}

std::string DateText(TDateTime term) {
  const DateTimeParts d = DecodeDateTime(std::floor(term));
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
  return text;
}

TDateTime ParseDate(const std::string& text) {
  int year = 0, month = 0, day = 0;
  char rest = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &rest) == 3) {
    try {
      return EncodeDateTime(year, month, day);
    } catch (const EVTXBase&) {
    }
  }
  throw EVTXBase(FormatText("Niepoprawna data terminu: %S (oczekiwano RRRR-MM-DD).", {text}));
}

// The anchor of the periodic full backups as the editor offers it: a time of day for every
// N hours, a weekday 1 … 7 for chosen weekdays.
std::string AnchorText(const TTask& t) {
  if (t.PeriodStart == 0) return "";
  if (t.ScheduleType == stEveryNHours) return TimeText(t.PeriodStart);
  if (t.ScheduleType == stWeekdays)
    return std::to_string((DecodeDateTime(t.PeriodStart).day_of_week + 5) % 7 + 1);
  return "";
}

std::optional<TDateTime> ParseAnchor(int kind, const std::string& text) {
  if (text.empty() || (kind != stEveryNHours && kind != stWeekdays)) return std::nullopt;
  if (kind == stEveryNHours) return ParseTime(text);
  if (text.size() != 1 || text[0] < '1' || text[0] > '7')
    throw EVTXBase(FormatText("Niepoprawny dzień początku okresu pełnych kopii: %S.", {text}));
  return text[0] - '0';
}

std::string StationFolderOf(const std::string& store, const std::string& folder,
                            const std::string& station) {
  return JoinPath({folder.empty() ? store : folder, station + std::string(kStationFolderSuffix)});
}

nlohmann::json TaskView(const TTask& t, size_t archives) {
  return {{"name", t.TaskName},
          {"stamp", TermsStamp(t)},
          {"schedule_type", t.ScheduleType},
          {"schedule_data", t.ScheduleData},
          {"time", TimeText(t.NextTerm)},
          {"date", DateText(t.NextTerm)},
          {"exact", ExactTimeOnly(t.NextTerm)},
          {"scheduled", t.NextTerm >= NeverRunLimit},
          {"period_anchor", AnchorText(t)},
          {"periodically_full", t.PeriodicallyFull},
          {"includes", t.RangeIncluds},
          {"excludes", t.RangeExcluds},
          {"include_list", ReadCommaText(t.RangeIncluds)},
          {"exclude_list", ReadCommaText(t.RangeExcluds)},
          {"back_type", t.BackType},
          {"crypto_type", t.CryptoType},
          {"back_on_shutdown", t.BackOnShutdown},
          {"rotation", t.RotationBackup},
          {"repacking", t.Repacking},
          {"folder", t.DestationFolder},
          {"comment", t.Comment},
          {"archives", archives}};
}

template <typename T>
T Field(const nlohmann::json& object, const char* name, T fallback) {
  if (!object.contains(name)) return fallback;
  try {
    return object.at(name).get<T>();
  } catch (const nlohmann::json::exception&) {
    throw EVTXBase(FormatText("Niepoprawna wartość pola %S.", {std::string(name)}));
  }
}

// 0 (off) or a value of the range.
bool OffOrWithin(int32_t value, int32_t min, int32_t max) {
  return value == 0 || (value >= min && value <= max);
}

}  // namespace

TaskEdit ParseTaskEdit(const nlohmann::json& t) {
  if (!t.is_object()) throw EVTXBase("Niepoprawny opis zadania.");
  TaskEdit e;
  e.loaded_name = Field<std::string>(t, "loaded_name", "");
  e.stamp = Field<std::string>(t, "stamp", "");
  TTask& task = e.task;
  task.TaskName = Field<std::string>(t, "name", "");
  task.ScheduleType = Field<uint8_t>(t, "schedule_type", stOnDemand);
  task.ScheduleData = Field<int32_t>(t, "schedule_data", 0);
  task.PeriodicallyFull = Field<int32_t>(t, "periodically_full", 0);
  task.RangeIncluds = Field<std::string>(t, "includes", "");
  task.RangeExcluds = Field<std::string>(t, "excludes", "");
  // The editor's list boxes send their entries; the comma text is made here only.
  if (t.contains("include_list"))
    task.RangeIncluds = WriteCommaText(Field<std::vector<std::string>>(t, "include_list", {}));
  if (t.contains("exclude_list"))
    task.RangeExcluds = WriteCommaText(Field<std::vector<std::string>>(t, "exclude_list", {}));
  task.BackType = Field<uint8_t>(t, "back_type", btDifferential);
  task.CryptoType = Field<uint8_t>(t, "crypto_type", ctNone);
  task.BackOnShutdown = Field<int32_t>(t, "back_on_shutdown", bsOff);
  task.RotationBackup = Field<int32_t>(t, "rotation", 0);
  task.Repacking = Field<int32_t>(t, "repacking", 0);
  task.DestationFolder = Field<std::string>(t, "folder", "");
  task.Comment = Field<std::string>(t, "comment", "");
  if (task.ScheduleType > MaxScheduleType || task.BackType > btDelta ||
      task.CryptoType > ctTwofish || task.BackOnShutdown < bsOff ||
      task.BackOnShutdown > bsAlways || !OffOrWithin(task.RotationBackup, 1, 999) ||
      !OffOrWithin(task.PeriodicallyFull, 2, 999) || task.Repacking < 0 || task.Repacking > 1 ||
      ((task.ScheduleType == stEveryNDays || task.ScheduleType == stEveryNHours) &&
       (task.ScheduleData < 1 || task.ScheduleData > 999)))
    throw EVTXBase(FormatText("Zadanie %S: wartość spoza dozwolonego zakresu.", {task.TaskName}));
  // A full backup every time leaves nothing for periodic full backups to do.
  if (task.BackType == btFull) task.PeriodicallyFull = 0;
  // A backup at shutdown needs a term it can be measured against.
  if (task.ScheduleType == stOnDemand && task.BackOnShutdown == bsIfNotRunToday)
    task.BackOnShutdown = bsAlways;
  // At least one weekday stays chosen: none chosen means Monday.
  if (task.ScheduleType == stWeekdays && (task.ScheduleData & 0x7F) == 0) task.ScheduleData = 1;
  if (task.ScheduleType == stWeekdays) task.ScheduleData &= 0x7F;
  if (!task.DestationFolder.empty() && !task.DestationFolder.starts_with("/"))
    throw EVTXBase(
        FormatText("Zadanie %S: folder archiwów musi być ścieżką bezwzględną.", {task.TaskName}));
  e.start_time = ParseTime(Field<std::string>(t, "time", "00:00"));
  const std::string date = Field<std::string>(t, "date", "");
  if (!date.empty() && task.ScheduleType != stOnDemand) e.term_date = ParseDate(date);
  e.exact_time_only = Field<bool>(t, "exact", false);
  e.period_anchor = ParseAnchor(task.ScheduleType, Field<std::string>(t, "period_anchor", ""));
  return e;
}

namespace {

std::string RenamedFile(const std::string& file, const std::string& from, const std::string& to) {
  const std::string name = file.substr(file.rfind('/') + 1);
  return "(" + to + ")" + name.substr(from.size() + 2);
}

}  // namespace

nlohmann::json NewStationView() {
  TTask task;
  task.TaskName = std::string(FirstTaskName);
  task.TaskDefault = true;
  task.NextTerm = NewTaskNextTerm;
  nlohmann::json view = {{"station", ""}, {"active", true}, {"description", ""}};
  view["tasks"] = nlohmann::json::array({TaskView(task, 0)});
  view["tasks"][0]["stamp"] = "";
  view.update(WorkerPagesView(TSettings{}));
  return view;
}

nlohmann::json StationEditView(TVTXDBAbstractionLayer& db, const std::string& station) {
  if (IsTemplateName(station) || !db.SelectStation(station) || !db.Displayed())
    throw EVTXBase(FormatText("Brak stacji %S w bazie danych.", {station}));
  const TSettings s = db.LoadSettings();
  const std::string name = db.SelectedName();
  const std::string store = StoreFolder(db);
  nlohmann::json tasks = nlohmann::json::array();
  for (const TTask& t : s.Tasks)
    tasks.push_back(TaskView(t, TaskArchives(store, t.DestationFolder, name, t.TaskName).size()));
  // A station without tasks is edited as a new one is: with the default task, not stored yet.
  if (tasks.empty()) {
    tasks = NewStationView()["tasks"];
    tasks[0]["fresh"] = true;
  }
  nlohmann::json view = {
      {"station", name}, {"active", s.Active}, {"description", s.DESCRIPT}, {"tasks", tasks}};
  view.update(WorkerPagesView(s));
  return view;
}

nlohmann::json TemplateEditView(TVTXDBAbstractionLayer& db, const std::string& name) {
  if (name.empty() || !db.SelectStation(std::string(1, TemplatePrefix) + name))
    throw EVTXBase(FormatText("Brak szablonu %S w bazie danych.", {name}));
  const TSettings s = db.LoadSettings();
  nlohmann::json tasks = nlohmann::json::array();
  for (const TTask& t : s.Tasks) tasks.push_back(TaskView(t, 0));
  nlohmann::json view = {{"template", db.SelectedName().substr(1)},
                         {"active", s.Active},
                         {"description", s.DESCRIPT},
                         {"tasks", tasks}};
  view.update(WorkerPagesView(s));
  return view;
}

StationEdit ParseStationEdit(const nlohmann::json& body) {
  StationEdit edit;
  edit.station = Field<std::string>(body, "station", "");
  edit.adding = Field<bool>(body, "adding", false);
  edit.active = Field<bool>(body, "active", true);
  edit.description = Field<std::string>(body, "description", "");
  if (edit.description.size() > 240) throw EVTXBase("Opis stacji może mieć najwyżej 240 znaków.");
  if (!body.contains("tasks") || !body["tasks"].is_array())
    throw EVTXBase("Stacja musi mieć co najmniej jedno zadanie.");
  for (const nlohmann::json& t : body["tasks"]) edit.tasks.push_back(ParseTaskEdit(t));
  edit.loaded_tasks = Field<std::vector<std::string>>(body, "loaded_tasks", {});
  edit.from_template = Field<std::string>(body, "from_template", "");
  ParseWorkerPages(body, edit);
  return edit;
}

std::vector<std::string> TaskArchives(const std::string& store, const std::string& folder,
                                      const std::string& station, const std::string& task_name) {
  std::vector<std::string> archives;
  if (store.empty() && folder.empty()) return archives;
  const std::string station_folder = StationFolderOf(store, folder, station);
  if (!fs::Status(station_folder, true)) return archives;
  ListArchives(station_folder, ArchiveMask(task_name), &archives, false);
  return archives;
}

std::vector<std::string> RenameTaskArchives(const std::string& store,
                                            const StationSaveResult& saved) {
  std::vector<std::string> problems;
  for (const TaskRename& r : saved.renamed) {
    std::string to_folder;
    for (const TTask& t : saved.settings.Tasks)
      if (t.TaskName == r.to) to_folder = StationFolderOf(store, t.DestationFolder, saved.station);
    const std::vector<std::string> files = TaskArchives(store, r.folder, saved.station, r.from);
    if (!files.empty() && !fs::Status(to_folder, true) && !fs::ForceFolders(to_folder)) {
      problems.push_back(FormatText("Nie można utworzyć folderu %S.", {to_folder}));
      continue;
    }
    for (const std::string& file : files) {
      const std::string target = JoinPath({to_folder, RenamedFile(file, r.from, r.to)});
      if (!fs::MoveFile(file, target))
        problems.push_back(FormatText("Nie można przenieść archiwum %S do %S: %S",
                                      {file, target, SystemErrorText(errno)}));
    }
  }
  return problems;
}

nlohmann::json SaveStationFromConsole(TVTXDBAbstractionLayer& db, TWorkerPeerList& peers,
                                      const nlohmann::json& body) {
  const StationEdit edit = ParseStationEdit(body);
  const bool rename = Field<bool>(body, "rename_archives", false);
  if (rename) {
    const uint8_t state = peers.StateOf(edit.station);
    if (state == psPreparing || state == psBackup)
      throw EVTXBase(
          "Nie można teraz przenieść archiwów: trwa archiwizacja tej stacji. "
          "Ustawień nie zapisano; spróbuj ponownie po jej zakończeniu.");
  }
  // Every backup of such a task would fail in its preparation, so it is not stored at all.
  for (const TaskEdit& t : edit.tasks)
    if (t.task.CryptoType != ctNone && db.CurrentPassword().empty())
      throw EVTXBase(FormatText(
          "Zadanie %S wymaga szyfrowania archiwum, ale nie ustawiono hasła szyfrowania archiwów. "
          "Najpierw dodaj hasło w oknie \"Hasła szyfrowania\".",
          {t.task.TaskName}));
  const StationSaveResult saved = SaveStationEdit(db, edit);
  std::vector<std::string> problems;
  if (rename) problems = RenameTaskArchives(StoreFolder(db), saved);
  const bool sent = PushStationSettings(peers, saved.station, saved.settings.Active,
                                        WorkerBlockOf(saved.settings));
  return {{"station", saved.station}, {"sent", sent}, {"problems", problems}};
}

namespace {

GroupParts ParseParts(const nlohmann::json& body) {
  const nlohmann::json parts = body.value("parts", nlohmann::json::object());
  if (!parts.is_object()) throw EVTXBase("Niepoprawne zapytanie: oczekiwano części ustawień.");
  GroupParts p{.tasks = Field<bool>(parts, "tasks", false),
               .advanced = Field<bool>(parts, "advanced", false),
               .commands = Field<bool>(parts, "commands", false)};
  if (!p.tasks && !p.advanced && !p.commands)
    throw EVTXBase("Wybierz, które ustawienia skopiować do pozostałych stacji.");
  return p;
}

std::vector<GroupMember> ParseMembers(const nlohmann::json& body) {
  if (!body.contains("members") || !body["members"].is_array())
    throw EVTXBase("Niepoprawne zapytanie: oczekiwano listy stacji.");
  std::vector<GroupMember> members;
  for (const nlohmann::json& m : body["members"]) {
    if (!m.is_object()) throw EVTXBase("Niepoprawne zapytanie: oczekiwano listy stacji.");
    members.push_back(
        GroupMember{.station = Field<std::string>(m, "station", ""),
                    .loaded_tasks = Field<std::vector<std::string>>(m, "loaded_tasks", {}),
                    .stamps = Field<std::map<std::string, std::string>>(m, "stamps", {})});
  }
  return members;
}

std::vector<std::string> Names(const nlohmann::json& body, const char* field) {
  try {
    return body.value(field, std::vector<std::string>());
  } catch (const nlohmann::json::exception&) {
    throw EVTXBase("Niepoprawne zapytanie: oczekiwano listy nazw.");
  }
}

void PushSaved(TVTXDBAbstractionLayer& db, TWorkerPeerList& peers) {
  const TSettings s = db.LoadSettings();
  PushStationSettings(peers, db.SelectedName(), s.Active, WorkerBlockOf(s));
}

}  // namespace

nlohmann::json SaveGroupFromConsole(TVTXDBAbstractionLayer& db, TWorkerPeerList& peers,
                                    const nlohmann::json& body) {
  const GroupParts parts = ParseParts(body);
  const std::vector<GroupMember> members = ParseMembers(body);
  if (!body.contains("edit") || !body["edit"].is_object())
    throw EVTXBase("Niepoprawne zapytanie: brak ustawień edytowanej stacji.");
  nlohmann::json edit = body["edit"];
  edit["adding"] = false;
  edit["rename_archives"] = Field<bool>(body, "rename_archives", false);
  nlohmann::json answer = SaveStationFromConsole(db, peers, edit);
  const StationEdit edited = ParseStationEdit(edit);
  if (!db.SelectStation(answer["station"].get<std::string>()))
    throw EVTXBase("Brak stacji w bazie danych.");
  const TSettings source = db.LoadSettings();
  std::vector<std::string> failures;
  for (const GroupMember& member : members) {
    if (UpperName(member.station) == UpperName(answer["station"].get<std::string>())) continue;
    try {
      const StationSaveResult saved = SaveGroupMember(db, member, edited, source, parts);
      PushStationSettings(peers, saved.station, saved.settings.Active,
                          WorkerBlockOf(saved.settings));
    } catch (const std::exception& e) {
      failures.push_back("Nie można zmienić ustawień komputera " + member.station + "\n\r" +
                         e.what());
    }
  }
  answer["failures"] = failures;
  return answer;
}

namespace {

// The pairs of the request, by station in the order they first come.
std::vector<std::pair<std::string, std::vector<SelectedTask>>> PairsByStation(
    const nlohmann::json& body) {
  if (!body.contains("pairs") || !body["pairs"].is_array() || body["pairs"].empty())
    throw EVTXBase("Niepoprawne zapytanie: oczekiwano listy wybranych zadań.");
  std::vector<std::pair<std::string, std::vector<SelectedTask>>> stations;
  for (const nlohmann::json& p : body["pairs"]) {
    if (!p.is_object()) throw EVTXBase("Niepoprawne zapytanie: oczekiwano listy wybranych zadań.");
    const std::string station = UpperName(Field<std::string>(p, "station", ""));
    SelectedTask task{Field<std::string>(p, "task", ""), Field<std::string>(p, "stamp", "")};
    auto same = [&station](const auto& s) { return s.first == station; };
    auto found = std::find_if(stations.begin(), stations.end(), same);
    if (found == stations.end()) found = stations.insert(stations.end(), {station, {}});
    found->second.push_back(std::move(task));
  }
  return stations;
}

}  // namespace

nlohmann::json SaveSelectedTasksFromConsole(TVTXDBAbstractionLayer& db, TWorkerPeerList& peers,
                                            const nlohmann::json& body) {
  if (!body.contains("task") || !body["task"].is_object())
    throw EVTXBase("Niepoprawne zapytanie: brak ustawień edytowanego zadania.");
  const TaskEdit edited = ParseTaskEdit(body["task"]);
  if (edited.task.CryptoType != ctNone && db.CurrentPassword().empty())
    throw EVTXBase(
        "Zadanie wymaga szyfrowania archiwum, ale nie ustawiono hasła szyfrowania archiwów. "
        "Najpierw dodaj hasło w oknie \"Hasła szyfrowania\".");
  const bool rename = Field<bool>(body, "rename_archives", false);
  std::vector<std::string> failures, problems;
  for (const auto& [station, tasks] : PairsByStation(body)) {
    try {
      const uint8_t state = peers.StateOf(station);
      if (rename && (state == psPreparing || state == psBackup))
        throw EVTXBase("Nie można teraz przenieść archiwów: trwa archiwizacja tej stacji.");
      const StationSaveResult saved = SaveSelectedTasks(db, station, tasks, edited);
      if (rename)
        for (std::string& p : RenameTaskArchives(StoreFolder(db), saved))
          problems.push_back(std::move(p));
      PushStationSettings(peers, saved.station, saved.settings.Active,
                          WorkerBlockOf(saved.settings));
    } catch (const std::exception& e) {
      failures.push_back("Nie można zmienić ustawień komputera " + station + "\n\r" + e.what());
    }
  }
  return {{"failures", failures}, {"problems", problems}};
}

nlohmann::json DeleteStationsFromConsole(TVTXDBAbstractionLayer& db, TWorkerPeerList& peers,
                                         const nlohmann::json& body) {
  std::vector<std::string> problems;
  for (const std::string& station : Names(body, "stations")) {
    try {
      DeleteStationSettings(db, station);
      PushSaved(db, peers);
    } catch (const std::exception& e) {
      problems.push_back(station + ": " + e.what());
    }
  }
  return {{"problems", problems}};
}

nlohmann::json DeleteTasksFromConsole(TVTXDBAbstractionLayer& db, TWorkerPeerList& peers,
                                      const nlohmann::json& body) {
  std::vector<std::string> problems;
  for (const std::string& pair : Names(body, "selection")) {
    const size_t eq = pair.find('=');
    const std::string station = pair.substr(0, eq);
    const std::string task = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    try {
      sql::Transaction tx(db.Database().Connection());
      if (!db.SelectStation(station) || !db.Displayed())
        throw EVTXBase("Brak stacji w bazie danych.");
      TSettings settings = db.LoadSettings();
      TTaskHelper helper;
      helper.Assign(settings.Tasks);
      const int index = helper.IndexOf(task);
      if (index < 0) throw EVTXBase(FormatText("Brak zadania %S.", {task}));
      helper.SetIndex(index);
      if (helper.IsDefault()) throw EVTXBase("Zadania domyślnego nie można usunąć.");
      helper.DeleteCurrent();
      settings.Tasks = helper.Tasks();
      DeriveStationSettings(settings);
      db.SaveSettings(settings);
      tx.Commit();
      PushSaved(db, peers);
    } catch (const std::exception& e) {
      problems.push_back(pair + ": " + e.what());
    }
  }
  return {{"problems", problems}};
}

}  // namespace vtx
