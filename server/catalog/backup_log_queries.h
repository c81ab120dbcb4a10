// Catalog queries of a backup job's end: the statistics line of the task's previous backup,
// the problems logged during this one, and the count of backups since the last full one.
// Station and task names always reach the statements as bound parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/date_time.h"

namespace vtx {

class TVTXDataBase;

inline constexpr int32_t kLogKindStatistics = 1450;

// The text of the newest statistics line (kind 1450) of the station's task; nothing when the
// task has none yet.
std::optional<std::string> LastStatisticsLine(TVTXDataBase& db, std::string_view station,
                                              std::string_view task);

// Warnings and errors a backup wrote while it ran: rows of the station's task of kind 1400 with
// a level above 2000, logged at `since` or later.
int64_t CountBackupProblems(TVTXDataBase& db, std::string_view station, std::string_view task,
                            TDateTime since);

// Stores DiffCount of the station's task, leaving the task's other columns as they are.
// Answers whether the task was found.
bool SaveDiffCount(TVTXDataBase& db, std::string_view station, std::string_view task,
                   int32_t diff_count);

}  // namespace vtx
