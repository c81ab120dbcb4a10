// The schema upgrade that brings a catalog of any earlier version to the current schema. Each
// step runs in its own transaction and adds only what is missing, so a step may run again on
// a current catalog without changing it.
#pragma once

#include <string>
#include <string_view>

#include "server/catalog/sqlite.h"

namespace vtx {

// The task that the stations of catalogs without tasks get.
inline constexpr std::string_view kConvertedTaskName = "PODSTAWOWE";

// True when SETTINGS has no DBProgVer or it differs from `program_version`.
bool SchemaUpgradeNeeded(sql::Database& db, std::string_view program_version);

void UpgradeConTable(sql::Database& db);
void UpgradeSettingsTable(sql::Database& db);
// Brings LOG to the current columns (run at every start). True when the time column was
// renamed or kind columns were added: the log is then emptied by the caller.
bool UpgradeLogTable(sql::Database& db);
void EnsureLogTimeIndex(sql::Database& db);
void UpgradeTasksTable(sql::Database& db);

// For a catalog without task rows: replaces the patterns by the two seed patterns, gives every
// station the task "PODSTAWOWE" from its older per-station columns, and renames the station's
// older archives in the store so that they belong to that task. False when tasks existed.
bool ConvertStationsToTasks(sql::Database& db);

// Deletes the tasks of stations that no longer exist (station names without regard to case).
void DeleteOrphanTasks(sql::Database& db);
void EnsureLastJobAlertKind(sql::Database& db);
void EnsureAutoUpdates(sql::Database& db);
void SetSchemaVersion(sql::Database& db, std::string_view program_version);

// Every step in order, as a start-up with an upgrade runs them (without the command list
// conversion and the log trimming, which belong to the start-up).
void UpgradeSchema(sql::Database& db, std::string_view program_version);

}  // namespace vtx
