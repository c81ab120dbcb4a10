// Rules that keep a station's settings record whole: the values derived before every save,
// the worker block as it is sent, the editor's "Przywróć domyślne" and the task every
// station starts with.
#pragma once

#include "server/model/task_model.h"

namespace vtx {

inline constexpr std::string_view FirstTaskName = "PODSTAWOWE";

// Before a save: BACKUPONSHUTDOWN of the worker block is 1 when a task backs up at shutdown
// (and the block then carries the station's BackupOnShutdownCanUserCancel), else both are 0;
// Terms is the summary of the tasks.
void DeriveStationSettings(TSettings& settings);

// The block sent in qpiSettings: the station's worker values with BACKUPONSHUTDOWN as 0 or 1
// and the command list cut to what the block holds.
TWorkerSettings WorkerBlockOf(const TSettings& settings);

// "Przywróć domyślne": every advanced value back to its editor default, the speed limit off
// with no exception days, and the three sub-options of BACKUPLOCKED off. The speed-limit
// period stays.
void RestoreEditorDefaults(TSettings& settings);

// A station without tasks gets the single default task "PODSTAWOWE"; a list without a
// default task makes its first task the default.
void EnsureDefaultTask(TSettings& settings);

}  // namespace vtx
