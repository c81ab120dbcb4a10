// The rows of table Tasks as task records: the one place that maps the columns onto TTask.
#pragma once

#include <string_view>

#include "server/catalog/sqlite.h"
#include "server/model/task_model.h"

namespace vtx {

// The station's tasks in table order (station names without regard to case).
TTaskList ReadStationTasks(sql::Database& db, std::string_view station);

// Updates the station's row whose TaskName equals the task's (without regard to case), or
// appends a row when there is none.
void WriteStationTask(sql::Database& db, std::string_view station, const TTask& task);

void DeleteStationTasks(sql::Database& db, std::string_view station);

}  // namespace vtx
