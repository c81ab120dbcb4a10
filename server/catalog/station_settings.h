// What the server reads and writes about its stations: the station rows of the catalog with
// their tasks. An object of it belongs to one thread and keeps one station selected; the
// calls below the selection act on that station, so a caller selects before it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/packets/worker_settings.h"
#include "server/model/task_model.h"

namespace vtx {

class IStationSettings {
 public:
  virtual ~IStationSettings() = default;

  // ---- Stations ----
  // Selects the station (without regard to case); false when no single row matches.
  virtual bool SelectStation(std::string_view name) = 0;
  // The selected station's name as the catalog spells it; empty without a selection.
  virtual std::string SelectedName() = 0;
  // Inserts a row with only the name set; the other columns take their defaults.
  virtual void AddStation(std::string_view name) = 0;
  // Deletes the selected station with its tasks.
  virtual void DeleteStation() = 0;
  // The first station by name (without regard to case) after `name`, or the very first one
  // without it; stations with an empty name are left out. Nothing after the last.
  virtual std::optional<std::string> StationAfter(const std::optional<std::string>& name) = 0;

  // ---- The selected station's settings, read anew ----
  virtual bool Active() = 0;
  virtual bool Displayed() = 0;
  virtual bool TimeSync() = 0;
  virtual bool NetworkWarnings() = 0;
  virtual TWorkerSettings WorkerSettings() = 0;
  virtual TSpeedLimit SpeedLimit() = 0;
  virtual void SetSpeedLimit(const TSpeedLimit& limit) = 0;

  // ---- Whole records ----
  virtual TSettings LoadSettings() = 0;
  // Writes the station's columns of the record and replaces its tasks by the record's.
  virtual void SaveSettings(const TSettings& settings) = 0;
  // The settings templates with their records, by name.
  virtual TPatternList Patterns() = 0;

  // ---- Tasks of the selected station ----
  virtual TTaskList LoadTasks() = 0;                  // table order; nothing without a selection
  virtual TTask FindTask(std::string_view name) = 0;  // EVTXNotFound
  virtual void SaveTask(const TTask& task) = 0;       // update the row of that name, or append
  // Deletes the station's tasks, then stores every task of the list.
  virtual void ReplaceTasks(const TTaskList& tasks) = 0;
  // The terms after a backup of the task (or a cancelled preparation).
  virtual void UpdateTerms(std::string_view task_name, bool shutdown) = 0;
  // Stores DiffCount of the station's task, leaving its other columns as they are. Answers
  // whether the task was found.
  virtual bool SaveDiffCount(std::string_view station, std::string_view task,
                             int32_t diff_count) = 0;
};

}  // namespace vtx
