#include "server/catalog/station_edit.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <set>

#include "base/text_format.h"
#include "server/catalog/catalog_admin.h"
#include "server/model/station_settings.h"
#include "server/model/task_helper.h"
#include "server/model/task_names.h"
#include "server/model/task_terms.h"

namespace vtx {
namespace {

constexpr char kConflictText[] =
    "Zadanie %S stacji %S zostało w międzyczasie wykonane lub zmienione (zmieniły się jego "
    "terminy). Ustawień nie zapisano: wczytaj je ponownie i wprowadź zmiany jeszcze raz.";
constexpr char kTaskGoneText[] =
    "Zadanie %S stacji %S zostało w międzyczasie usunięte. Ustawień nie zapisano: wczytaj je "
    "ponownie i wprowadź zmiany jeszcze raz.";

bool SameSchedule(const TTask& a, const TTask& b) {
  return a.ScheduleType == b.ScheduleType && a.ScheduleData == b.ScheduleData;
}

TDateTime TimeOfDay(TDateTime term) {
  return term - std::floor(term);
}

// The anchor of the periodic full backups: the chosen one, else the schedule's time of day
// for kind 3 and its first weekday for kind 4.
TDateTime PeriodStart(const TTask& task, const TaskEdit& edit) {
  if (task.PeriodicallyFull < 2) return 0;
  if (edit.period_anchor) return PeriodStartFor(task, *edit.period_anchor);
  if (task.ScheduleType == stWeekdays) {
    const std::vector<int> days = PeriodAnchorWeekdays(task.ScheduleData);
    return PeriodStartFor(task, days.empty() ? 1 : days.front());
  }
  return PeriodStartFor(task, edit.start_time);
}

// The minute the editor shows of a term (its time of day rounded as the view rounds it).
TDateTime ShownTimeOfDay(TDateTime term) {
  return std::fmod(std::round(TimeOfDay(term) * 1440), 1440) / 1440;
}

// NextTerm from the day, time and flag the editor shows; the stored value when they are as
// read, so that a term with seconds in it does not move by an unchanged edit.
TDateTime EditedNextTerm(const TTask* stored, const TaskEdit& edit, TDateTime last_term) {
  const TDateTime composed =
      ComposeNextTerm(*edit.term_date, edit.start_time, edit.exact_time_only, last_term);
  if (!stored) return composed;
  const TDateTime shown =
      ComposeNextTerm(std::floor(stored->NextTerm), ShownTimeOfDay(stored->NextTerm),
                      ExactTimeOnly(stored->NextTerm), last_term);
  return std::abs(shown - composed) < 0.5 / 86400000 ? stored->NextTerm : composed;
}

// The editor's fields over the stored task: its terms stay, unless its schedule changed.
TTask MergeEdit(const TTask* stored, const TaskEdit& edit, TDateTime now) {
  TTask task = edit.task;
  task.TaskName = AdminTaskName(edit.task.TaskName);
  task.Quota = 0;
  task.QuotaAction = 0;
  if (stored) {
    task.LastTerm = stored->LastTerm;
    task.NextTerm = stored->NextTerm;
    task.DiffCount = stored->DiffCount;
    task.PeriodStart = stored->PeriodStart;
    // Chosen on the replication page, not here: an edit must not switch them off.
    task.RepRemote = stored->RepRemote;
    task.RepDisc = stored->RepDisc;
    task.RepTape = stored->RepTape;
  }
  const bool rescheduled = !stored || !SameSchedule(*stored, task) ||
                           std::abs(TimeOfDay(stored->NextTerm) - edit.start_time) > 1.0 / 86400;
  const bool anchored =
      edit.period_anchor || !stored || stored->PeriodicallyFull != task.PeriodicallyFull;
  if (task.ScheduleType == stOnDemand) {
    if (!stored) task.NextTerm = NewTaskNextTerm;
    task.PeriodStart = 0;
    return task;
  }
  // A day before any backup could run (a new task's, or a template's) would make the task due
  // at once: such a task gets the first term after now, as a task never scheduled does.
  const bool dated = edit.term_date && *edit.term_date >= std::floor(NeverRunLimit);
  try {
    if (dated) {
      task.NextTerm = EditedNextTerm(stored, edit, task.LastTerm);
    } else if (rescheduled || edit.term_date) {
      task.NextTerm = FirstScheduledTerm(task, edit.start_time, now);
    }
    if (rescheduled || anchored) task.PeriodStart = PeriodStart(task, edit);
  } catch (const EVTXBase& e) {
    throw ECatalogAdmin(FormatText("Zadanie %S: %S", {task.TaskName, std::string(e.what())}));
  }
  return task;
}

const TTask* FindStored(const TTaskList& tasks, std::string_view name) {
  TTaskHelper helper;
  helper.Assign(tasks);
  const int index = helper.IndexOf(name);
  if (index < 0) return nullptr;
  for (const TTask& t : tasks)
    if (t.TaskName == helper.Tasks()[index].TaskName) return &t;
  return nullptr;
}

void CheckEditedTasks(const StationEdit& edit, const TTaskList& stored, const std::string& name) {
  if (edit.tasks.empty()) throw ECatalogAdmin("Stacja musi mieć co najmniej jedno zadanie.");
  std::set<std::string> read, now;
  for (const std::string& task : edit.loaded_tasks) read.insert(UpperName(task));
  for (const TTask& t : stored) now.insert(UpperName(t.TaskName));
  if (!edit.adding && read != now)
    throw EStationEditConflict(FormatText(
        "Lista zadań stacji %S została w międzyczasie zmieniona. Ustawień nie zapisano: wczytaj "
        "je ponownie i wprowadź zmiany jeszcze raz.",
        {name}));
  for (const TaskEdit& t : edit.tasks) {
    if (t.loaded_name.empty()) continue;
    const TTask* now = FindStored(stored, t.loaded_name);
    if (!now) throw EStationEditConflict(FormatText(kTaskGoneText, {t.loaded_name, name}));
    if (TermsStamp(*now) != t.stamp)
      throw EStationEditConflict(FormatText(kConflictText, {t.loaded_name, name}));
  }
  for (const TTask& t : stored) {
    if (!t.TaskDefault) continue;
    bool kept = false;
    for (const TaskEdit& e : edit.tasks)
      kept |= !e.loaded_name.empty() && AdminTaskName(e.loaded_name) == t.TaskName;
    if (!kept) throw ECatalogAdmin("Zadania domyślnego nie można usunąć.");
  }
}

// Selects the station, creating its row when it is added; a row that was deleted before
// (hidden) is taken up again.
void SelectEditedStation(TVTXDBAbstractionLayer& db, const StationEdit& edit,
                         const std::string& name) {
  const bool exists = db.SelectStation(name);
  if (!edit.adding) {
    if (!exists || !db.Displayed())
      throw EStationEditConflict(
          FormatText("Stacja %S została w międzyczasie usunięta. Ustawień nie zapisano.", {name}));
    return;
  }
  if (exists && db.Displayed()) throw ECatalogAdmin(FormatText("Stacja %S już istnieje.", {name}));
  if (!exists) {
    db.Database().SetStationFields({"NAME", "DISPLAY"}, {name, int64_t{1}}, true);
    if (!db.SelectStation(name))
      throw ECatalogAdmin(FormatText("Nie można dopisać stacji %S do bazy danych.", {name}));
  }
}

TTaskList EditedTasks(const StationEdit& edit, const TTaskList& stored, TDateTime now,
                      std::vector<TaskRename>& renamed) {
  TTaskHelper helper;
  for (size_t i = 0; i < edit.tasks.size(); ++i) {
    const TaskEdit& e = edit.tasks[i];
    const TTask* before = e.loaded_name.empty() ? nullptr : FindStored(stored, e.loaded_name);
    TTask task = MergeEdit(before, e, now);
    task.TaskDefault = i == 0;
    if (!before) task.LastTerm = NewTaskIdentity(helper.Tasks());
    if (helper.Exists(task.TaskName))
      throw ECatalogAdmin(
          FormatText("Zadanie o podanej nazwie już istnieje: %S.", {task.TaskName}));
    helper.Add(task.TaskName);
    helper.Put(task);
    if (before &&
        (before->TaskName != task.TaskName || before->DestationFolder != task.DestationFolder))
      renamed.push_back({before->TaskName, task.TaskName, before->DestationFolder});
  }
  return helper.Tasks();
}

// The stored task of a group member that takes the edited task's place: the default task for
// the edited default task, else the one of the same name as edited or as loaded.
std::string MemberTaskFor(const TTaskList& stored, const TaskEdit& edit, bool first) {
  const std::string edited = UpperName(AdminTaskName(edit.task.TaskName));
  const std::string loaded = UpperName(edit.loaded_name);
  for (const TTask& t : stored) {
    if (t.TaskDefault != first) continue;
    const std::string name = UpperName(t.TaskName);
    if (first || name == edited || (!loaded.empty() && name == loaded)) return t.TaskName;
  }
  return std::string();
}

StationEdit MemberTasks(const GroupMember& member, const StationEdit& edited,
                        const TTaskList& stored) {
  StationEdit edit;
  edit.station = member.station;
  edit.loaded_tasks = member.loaded_tasks;
  for (size_t i = 0; i < edited.tasks.size(); ++i) {
    TaskEdit task = edited.tasks[i];
    task.loaded_name = MemberTaskFor(stored, task, i == 0);
    // A member's scheduled task keeps its own day; the time and the flag come with the edit.
    const TTask* own = task.loaded_name.empty() ? nullptr : FindStored(stored, task.loaded_name);
    if (own && task.term_date && own->NextTerm >= NeverRunLimit)
      task.term_date = std::floor(own->NextTerm);
    const auto stamp = member.stamps.find(task.loaded_name);
    task.stamp = stamp == member.stamps.end() ? std::string() : stamp->second;
    edit.tasks.push_back(std::move(task));
  }
  return edit;
}

TSettings TemplateSettings(TVTXDBAbstractionLayer& db, std::string_view name) {
  const std::string row = std::string(1, TemplatePrefix) + std::string(name);
  if (name.empty() || !db.SelectStation(row))
    throw EStationEditConflict(FormatText(
        "Szablon %S został w międzyczasie usunięty. Ustawień nie zapisano.", {std::string(name)}));
  return db.LoadSettings();
}

// The editor's "Zaawansowane" and "Polecenia zdalne" pages, when it sent them.
void ApplyWorkerPages(const StationEdit& edit, TSettings& settings) {
  if (edit.advanced) ApplyAdvanced(*edit.advanced, settings);
  if (edit.commands) settings.Worker.COMMANDS = *edit.commands;
}

// The settings as a save leaves them: a default task always, the station's values derived
// from its tasks.
void StoreSettings(TVTXDBAbstractionLayer& db, TSettings& settings) {
  EnsureDefaultTask(settings);
  DeriveStationSettings(settings);
  db.SaveSettings(settings);
}

}  // namespace

std::string TermsStamp(const TTask& task) {
  char text[80];
  std::snprintf(text, sizeof text, "%016llx.%016llx.%d.%016llx",
                static_cast<unsigned long long>(std::bit_cast<uint64_t>(task.LastTerm)),
                static_cast<unsigned long long>(std::bit_cast<uint64_t>(task.NextTerm)),
                task.DiffCount,
                static_cast<unsigned long long>(std::bit_cast<uint64_t>(task.PeriodStart)));
  return text;
}

TDateTime FirstScheduledTerm(const TTask& task, TDateTime start_time, TDateTime now) {
  // Counted from a week back, so that today's term is found when it still lies ahead.
  const TDateTime start = std::floor(now) - 7 + start_time;
  return NextTermFrom(task.ScheduleType, task.ScheduleData, nullptr, now, start);
}

StationSaveResult SaveStationEdit(TVTXDBAbstractionLayer& db, const StationEdit& edit) {
  const std::string name = AdminStationName(edit.station);
  sql::Transaction tx(db.Database().Connection());
  const std::optional<TSettings> pattern =
      edit.from_template.empty() ? std::nullopt
                                 : std::optional(TemplateSettings(db, edit.from_template));
  SelectEditedStation(db, edit, name);
  TSettings settings = db.LoadSettings();
  if (pattern) {
    ApplyAdvanced(AdvancedOf(*pattern), settings);
    settings.Worker.COMMANDS = pattern->Worker.COMMANDS;
  }
  ApplyWorkerPages(edit, settings);
  if (edit.adding) settings.Tasks.clear();
  CheckEditedTasks(edit, settings.Tasks, name);
  StationSaveResult result;
  settings.Active = edit.active;
  settings.DESCRIPT = edit.description;
  settings.Tasks = EditedTasks(edit, settings.Tasks, db.CurrentTime(), result.renamed);
  StoreSettings(db, settings);
  db.Database().SetStationFields({"DISPLAY"}, {int64_t{1}}, false);
  result.station = db.SelectedName();
  result.settings = db.LoadSettings();
  tx.Commit();
  return result;
}

StationSaveResult SaveGroupMember(TVTXDBAbstractionLayer& db, const GroupMember& member,
                                  const StationEdit& edited, const TSettings& source,
                                  GroupParts parts) {
  const std::string name = AdminStationName(member.station);
  sql::Transaction tx(db.Database().Connection());
  StationEdit existing;
  existing.station = name;
  SelectEditedStation(db, existing, name);
  TSettings settings = db.LoadSettings();
  StationSaveResult result;
  if (parts.tasks) {
    const StationEdit edit = MemberTasks(member, edited, settings.Tasks);
    CheckEditedTasks(edit, settings.Tasks, name);
    settings.Tasks = EditedTasks(edit, settings.Tasks, db.CurrentTime(), result.renamed);
    // Their archives keep their names: only the edited station is asked about its own.
    result.renamed.clear();
  }
  if (parts.advanced) ApplyAdvanced(AdvancedOf(source), settings);
  if (parts.commands) settings.Worker.COMMANDS = source.Worker.COMMANDS;
  StoreSettings(db, settings);
  result.station = db.SelectedName();
  result.settings = db.LoadSettings();
  tx.Commit();
  return result;
}

TTask TaskAsEdited(const TTask* stored, const TaskEdit& edit, TDateTime now) {
  return MergeEdit(stored, edit, now);
}

StationSaveResult SaveSelectedTasks(TVTXDBAbstractionLayer& db, std::string_view station,
                                    const std::vector<SelectedTask>& tasks,
                                    const TaskEdit& edited) {
  const std::string name = AdminStationName(station);
  sql::Transaction tx(db.Database().Connection());
  StationEdit existing;
  existing.station = name;
  SelectEditedStation(db, existing, name);
  TSettings settings = db.LoadSettings();
  TTaskHelper helper;
  helper.Assign(settings.Tasks);
  StationSaveResult result;
  for (const SelectedTask& selected : tasks) {
    const int index = helper.IndexOf(selected.task);
    if (index < 0) throw EStationEditConflict(FormatText(kTaskGoneText, {selected.task, name}));
    helper.SetIndex(index);
    const TTask stored = helper.Current();
    if (TermsStamp(stored) != selected.stamp)
      throw EStationEditConflict(FormatText(kConflictText, {stored.TaskName, name}));
    TTask task = MergeEdit(&stored, edited, db.CurrentTime());
    task.DiffCount = stored.DiffCount;
    helper.PutKeepIdentity(task);
    if (stored.DestationFolder != task.DestationFolder)
      result.renamed.push_back({stored.TaskName, stored.TaskName, stored.DestationFolder});
  }
  settings.Tasks = helper.Tasks();
  StoreSettings(db, settings);
  result.station = db.SelectedName();
  result.settings = db.LoadSettings();
  tx.Commit();
  return result;
}

std::string SaveTemplate(TVTXDBAbstractionLayer& db, std::string_view name, const StationEdit& edit,
                         std::string_view source) {
  const std::string clean = CleanTemplateName(name);
  if (clean.empty()) throw ECatalogAdmin("Nazwa szablonu nie może być pusta.");
  const std::string row = std::string(1, TemplatePrefix) + clean;
  sql::Transaction tx(db.Database().Connection());
  TSettings settings;
  if (!source.empty() && db.SelectStation(source)) settings = db.LoadSettings();
  if (db.SelectStation(row)) throw ECatalogAdmin(FormatText("Szablon %S już istnieje.", {clean}));
  db.Database().SetStationFields({"NAME", "DISPLAY"}, {row, int64_t{0}}, true);
  if (!db.SelectStation(row))
    throw ECatalogAdmin(FormatText("Nie można dopisać szablonu %S do bazy danych.", {clean}));
  StationEdit fresh = edit;
  for (TaskEdit& t : fresh.tasks) t.loaded_name.clear();
  std::vector<TaskRename> renamed;
  ApplyWorkerPages(edit, settings);
  settings.Active = edit.active;
  settings.DESCRIPT = edit.description;
  settings.Tasks = EditedTasks(fresh, {}, db.CurrentTime(), renamed);
  RenewIdentities(settings.Tasks, true);
  StoreSettings(db, settings);
  tx.Commit();
  return clean;
}

void DeleteTemplate(TVTXDBAbstractionLayer& db, std::string_view name) {
  const std::string row = std::string(1, TemplatePrefix) + std::string(name);
  sql::Transaction tx(db.Database().Connection());
  if (name.empty() || !db.SelectStation(row))
    throw ECatalogAdmin(FormatText("Brak szablonu %S w bazie danych.", {std::string(name)}));
  db.DeleteStation();
  tx.Commit();
}

void DeleteStationSettings(TVTXDBAbstractionLayer& db, std::string_view station) {
  sql::Transaction tx(db.Database().Connection());
  if (IsTemplateName(station) || !db.SelectStation(station) || !db.Displayed())
    throw ECatalogAdmin(FormatText("Brak stacji %S w bazie danych.", {station}));
  db.ReplaceTasks({});
  db.Database().SetStationFields({"DISPLAY"}, {int64_t{0}}, false);
  tx.Commit();
}

std::string StoreFolder(TVTXDBAbstractionLayer& db) {
  auto s = db.Database().Connection().Prepare("SELECT PATH FROM STO ORDER BY rowid LIMIT 1");
  return s.Step() ? s.Text(0) : std::string();
}

}  // namespace vtx
