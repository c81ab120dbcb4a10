// What an administrator writes into the catalog by command (the tool, later the console):
// stations with their tasks, the archive store and the archive passwords. The writes go
// through an access object of the calling process, each in one immediate transaction, so that
// they may run while the server works with the same catalog in its own connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date_time.h"
#include "platform/file_io.h"
#include "server/catalog/catalog_layer.h"
#include "server/catalog/catalog_maintenance_lock.h"
#include "server/model/task_model.h"

namespace vtx {

// Bad input of an administrator's command; the message says what to change.
class ECatalogAdmin : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};

// ---- Input checks (texts as typed) ---------------------------------------------------------

// The station name as stored (upper case); refuses a name outside the rule that registration
// applies to the names of workers (IsValidStationName).
std::string AdminStationName(std::string_view typed);
// The task name as stored (upper case): letters, digits, "_" and "-".
std::string AdminTaskName(std::string_view typed);
// "HH:MM" → the time of day as a fraction of a day.
TDateTime ParseTimeOfDay(std::string_view text);
// A whole number within the range; `what` names the option in the message.
int64_t ParseWholeNumber(std::string_view text, ValueRange range, std::string_view what);
// The items of one or more comma texts (quoted items may hold commas and blanks), without
// empty items.
std::vector<std::string> ParseListItems(const std::vector<std::string>& texts);

// ---- Stations and tasks ----------------------------------------------------------------------

// A task as the administrator declares it. Every field is written; what the declaration does
// not cover (identity, last term, rotation, replication, counters) stays as it was.
struct TaskDeclaration {
  std::string task_name;  // empty: the station's default task ("PODSTAWOWE" for a new station)
  std::vector<std::string> includes;  // must not be empty
  std::vector<std::string> excludes;
  std::optional<TDateTime> at;  // time of day; none: on demand
  int32_t every_days = 1;       // 1 … 999
  uint8_t back_type = btDifferential;
  uint8_t crypto_type = ctNone;
  bool exact_time_only = false;
};

struct StationWriteResult {
  std::string station;  // as stored
  bool station_created = false;
  bool task_created = false;
  TTask task;  // as stored
};

// The first term of a daily series at `time_of_day`: today's when it is not before `now`,
// else tomorrow's. The millisecond field carries the exact-time-only flag.
TDateTime FirstTermAtOrAfter(TDateTime now, TDateTime time_of_day, bool exact_time_only);

struct StationOverview {
  std::string name;
  bool active = true;
  TTermsInfo terms;
  size_t task_count = 0;
};

struct StoreWriteResult {
  std::string path;
  bool folder_created = false;
};

// The administrator's writes on one catalog file. The object remembers which file it opened:
// a write that finds the file replaced meanwhile (a repair or compaction of a server that is
// starting) is refused instead of going into the old file, where it would be lost.
class CatalogAdmin {
 public:
  // A write waits up to `maintenance_wait` for a repair or compaction of the file to end.
  explicit CatalogAdmin(CatalogEnvironment env,
                        std::chrono::milliseconds maintenance_wait = kWriteWaitForMaintenance);

  // Creates the station (a complete record with the catalog's defaults) or updates it, and
  // creates or updates the declared task; the station's summary of terms follows.
  StationWriteResult DeclareStationTask(std::string_view station,
                                        const TaskDeclaration& declaration);

  // Makes a scheduled task of the station due now: its term becomes the latest term of its
  // series at or before now, so that the scheduler starts it on its next pass and the series
  // keeps its time of day afterwards. An empty task name takes the default task. Refuses an
  // unknown station or task, a task run on demand only and one bound to its exact time.
  // Returns the task.
  TTask RequestBackupNow(std::string_view station, std::string_view task_name);

  // Every station that is not a settings template, by name.
  std::vector<StationOverview> ListStations();
  // The station's whole record; ECatalogAdmin when there is no such station.
  TSettings ReadStation(std::string_view station);

  // Sets the store path of STO in its canonical form (see CanonicalStoreRoot); refuses a path
  // that is not absolute. A missing folder is created.
  StoreWriteResult WriteArchiveStore(std::string_view path);
  std::string ArchiveStore();  // empty when none is set

  // Makes `password` the current archive password: it goes first in the list, the others stay
  // behind it for reading older archives. A password already in the list moves to the front
  // (its hint replaced when a new one is given). Refuses an empty password and a stored list
  // that cannot be read whole, which would otherwise be lost. Returns the number of passwords.
  size_t AddArchivePassword(std::string_view password, std::string_view hint);
  bool HasArchivePassword();

  IStationSettings& Stations() { return db_; }
  TVTXDBAbstractionLayer& Catalog() { return db_; }

 private:
  // Called inside an immediate transaction: ECatalogAdmin when the catalog's path no longer
  // leads to the file this object opened.
  void CheckSameFile();
  // Held over one write, so that no repair or compaction replaces the file meanwhile;
  // ECatalogAdmin when one is still at work after the wait.
  CatalogMaintenanceLock HoldAgainstReplacement();

  std::string home_;
  std::chrono::milliseconds maintenance_wait_;
  std::string path_;
  std::optional<fs::FileStatus> opened_;
  TVTXDBAbstractionLayer db_;
};

// The short date that the password list keeps with each password ("YYYY-MM-DD").
std::string PasswordDateText(TDateTime when);

// ---- Texts of the records ----------------------------------------------------------------

// "na żądanie", "codziennie o 08:00", "co 3 dni o 08:00", "co 4 godz. od 08:00", …
std::string ScheduleText(const TTask& task);
// "YYYY-MM-DD HH:NN:SS", or "---" for a term that is not there (never ran, none scheduled).
std::string TermText(TDateTime term);

}  // namespace vtx
