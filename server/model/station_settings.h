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

// The block sent in qpiSettings: the station's worker values with BACKUPONSHUTDOWN as 0 or 1,
// BackupOnShutdownCanUserCancel only with a backup at shutdown, and the command list cut to
// what the block holds.
TWorkerSettings WorkerBlockOf(const TSettings& settings);

// "Przywróć domyślne": every advanced value back to its editor default, the speed limit off
// with no exception days, and the three sub-options of BACKUPLOCKED off. The speed-limit
// period stays.
void RestoreEditorDefaults(TSettings& settings);

// The values of the editor's "Zaawansowane" page, the part that a group change copies under
// that name: the worker values from RESENDINTERVAL to READRETRYDELAY with the two shutdown
// bytes, the locked-file options, the time synchronisation, the fragment sizes, the speed limit
// and the network warnings. The station's own BackupOnShutdownCanUserCancel travels with them,
// as the shutdown bytes are derived again from it and the tasks before every save.
struct AdvancedSettings {
  TWorkerSettings worker;  // its COMMANDS are not part of it
  bool BackupOnShutdownCanUserCancel = false;
  bool BACKUPLOCKED = true;
  bool BACKUPLOCKEDCANSUSPEND = false;
  bool BACKUPLOCKEDCANCANCEL = false;
  bool BACKUPLOCKEDCANDELAY = false;
  bool TIMESYNC = true;
  int32_t FRAGTHRESHOLD = 0;  // bytes
  int32_t FRAGSIZE = 0;       // bytes
  TSpeedLimit SpeedLimit;
  bool NetworkWarnings = true;

  bool operator==(const AdvancedSettings&) const = default;
};

AdvancedSettings AdvancedOf(const TSettings& settings);
// Puts the advanced values into `settings`; its command list stays.
void ApplyAdvanced(const AdvancedSettings& advanced, TSettings& settings);

// A station without tasks gets the single default task "PODSTAWOWE"; a list without a
// default task makes its first task the default.
void EnsureDefaultTask(TSettings& settings);

}  // namespace vtx
