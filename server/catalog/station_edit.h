// Saving one station from the console's settings editor: the whole record goes into the
// catalog in one transaction, and the save is refused when a backup changed the terms of an
// edited task after the editor read it (its stamp no longer matches), so that neither the
// backup's terms nor the editor's changes are lost without the administrator knowing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "server/catalog/catalog_layer.h"
#include "server/model/station_settings.h"
#include "server/model/task_model.h"

namespace vtx {

// The save was refused because the catalog changed under the editor; nothing was written.
class EStationEditConflict : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};

struct TaskEdit {
  std::string loaded_name;  // the task's name as the editor read it; empty for a new task
  std::string stamp;        // TermsStamp of the task as the editor read it
  // The edited fields; its terms (LastTerm, NextTerm, DiffCount, PeriodStart) are the
  // catalog's, except that a changed schedule gets its next term anew.
  TTask task;
  TDateTime start_time = 0;  // time of day of the schedule's terms
  // The day of the next term as the editor shows it; with it NextTerm is that day at the
  // start time (and the exact-time flag), unless the day, time and flag are those read.
  // Without it a changed schedule gets the first term after now.
  std::optional<TDateTime> term_date;
  bool exact_time_only = false;
  // The anchor of the periodic full backups: a time of day (every N hours) or a weekday
  // 1 Monday … 7 Sunday (chosen weekdays); without it the start time or the first chosen day.
  std::optional<TDateTime> period_anchor;
};

struct StationEdit {
  std::string station;
  bool adding = false;  // a new station; one deleted before (hidden) is taken up again
  bool active = true;
  std::string description;
  std::vector<TaskEdit> tasks;  // the default task first
  // The names of the station's tasks as the editor read them: a task that was added or
  // removed elsewhere meanwhile refuses the save instead of being dropped or brought back.
  std::vector<std::string> loaded_tasks;
  // A template loaded into the editor: the station takes its worker values and commands too.
  std::string from_template;
  // The editor's "Zaawansowane" page and its command list (enciphered, as stored); a station
  // keeps what it has when the editor did not send them.
  std::optional<AdvancedSettings> advanced;
  std::optional<std::string> commands;
};

struct TaskRename {
  std::string from;
  std::string to;
  std::string folder;  // the task's archive folder before and after (empty: the store's)
};

struct StationSaveResult {
  std::string station;  // as stored
  TSettings settings;   // as stored
  std::vector<TaskRename> renamed;
};

// What a backup changes in a task; equal stamps mean the terms are as they were read.
std::string TermsStamp(const TTask& task);

// The next term of a schedule at `start_time` (time of day): the first one after `now`.
TDateTime FirstScheduledTerm(const TTask& task, TDateTime start_time, TDateTime now);

StationSaveResult SaveStationEdit(TVTXDBAbstractionLayer& db, const StationEdit& edit);

// The task as a save stores it: the edited fields over the terms of `stored` (none for a new
// task), with NextTerm and PeriodStart worked out from the edit. ETaskException (as
// ECatalogAdmin) for a term that cannot be reckoned.
TTask TaskAsEdited(const TTask* stored, const TaskEdit& edit, TDateTime now);

// One task of a station named for "Wybrane zadania", with the stamp of its terms as read.
struct SelectedTask {
  std::string task;
  std::string stamp;
};

// "Wybrane zadania" on one station, in one transaction: each named task takes the edited
// task's fields but keeps its name, default flag and identity, and its count of differential
// backups (which belongs to its own archives). EStationEditConflict, with nothing written, when
// one of them is gone or its terms changed since the editor read them.
StationSaveResult SaveSelectedTasks(TVTXDBAbstractionLayer& db, std::string_view station,
                                    const std::vector<SelectedTask>& tasks, const TaskEdit& edited);

// What a group change copies from the edited station to the others: the whole task list,
// the advanced worker values, the remote commands.
struct GroupParts {
  bool tasks = false;
  bool advanced = false;
  bool commands = false;
};

// One more station of a group change, with its tasks as the editor read them.
struct GroupMember {
  std::string station;
  std::vector<std::string> loaded_tasks;
  std::map<std::string, std::string> stamps;  // TermsStamp by task name
};

// Copies the chosen parts of the edited station's stored settings to one more station of the
// group, in one transaction. Its tasks of the same name (and its default task for the edited
// default task) keep their terms, under the same stamp check as a single station's save.
StationSaveResult SaveGroupMember(TVTXDBAbstractionLayer& db, const GroupMember& member,
                                  const StationEdit& edited, const TSettings& source,
                                  GroupParts parts);

// Stores the editor's settings as the template `name` (cleaned as template names are): every
// task gets a new never-run identity, and the worker values and commands are those of
// `source` (a station or "." + template; the defaults when empty). ECatalogAdmin when the name
// is empty or taken. Answers the name as stored.
std::string SaveTemplate(TVTXDBAbstractionLayer& db, std::string_view name, const StationEdit& edit,
                         std::string_view source);
// Deletes the template: its con row and its tasks.
void DeleteTemplate(TVTXDBAbstractionLayer& db, std::string_view name);

// Hides the station (it is offered again when a station is added) and deletes its tasks.
void DeleteStationSettings(TVTXDBAbstractionLayer& db, std::string_view station);

// The main folder of the archive store; empty when none is set.
std::string StoreFolder(TVTXDBAbstractionLayer& db);

}  // namespace vtx
