#include "server/model/station_settings.h"

#include <algorithm>

#include "server/model/task_helper.h"
#include "server/model/task_terms.h"

namespace vtx {

void DeriveStationSettings(TSettings& settings) {
  const bool at_shutdown = std::any_of(settings.Tasks.begin(), settings.Tasks.end(),
                                       [](const TTask& t) { return t.BackOnShutdown >= 1; });
  settings.Worker.BACKUPONSHUTDOWN = at_shutdown ? 1 : 0;
  // The user's right to cancel counts only when some task runs at shutdown; the record's own flag
  // stays as set.
  settings.Worker.BackupOnShutdownCanUserCancel =
      at_shutdown && settings.BackupOnShutdownCanUserCancel ? 1 : 0;
  settings.Terms = TermsInfoOf(settings.Tasks);
}

TWorkerSettings WorkerBlockOf(const TSettings& settings) {
  TWorkerSettings block = settings.Worker;
  block.BACKUPONSHUTDOWN = block.BACKUPONSHUTDOWN > 0 ? 1 : 0;
  // The catalog keeps the user's choice in the station's column whether or not a task backs
  // up at shutdown; the worker gets it only with a backup at shutdown.
  if (block.BACKUPONSHUTDOWN == 0) block.BackupOnShutdownCanUserCancel = 0;
  if (block.COMMANDS.size() > kWorkerCommandsMaxLength) {
    block.COMMANDS.resize(kWorkerCommandsMaxLength);
  }
  return block;
}

// Fields not assigned here, such as the tasks and COMMANDS, keep their values.
void RestoreEditorDefaults(TSettings& settings) {
  const TWorkerSettings defaults = DefaultWorkerSettings();
  TWorkerSettings& w = settings.Worker;
  w.READTIMEOUT = defaults.READTIMEOUT;
  w.SENDBUFFERSIZE = defaults.SENDBUFFERSIZE;
  w.RECONNECTINTERVAL = defaults.RECONNECTINTERVAL;
  w.RESENDINTERVAL = defaults.RESENDINTERVAL;
  w.PRIORITY = defaults.PRIORITY;
  w.LEVEL = defaults.LEVEL;
  w.CUSTOMBLOCKSIZE = defaults.CUSTOMBLOCKSIZE;
  w.CACHESIZE = defaults.CACHESIZE;
  w.READRETRY = defaults.READRETRY;
  w.READRETRYDELAY = defaults.READRETRYDELAY;
  settings.BACKUPLOCKED = true;
  settings.BACKUPLOCKEDCANSUSPEND = false;
  settings.BACKUPLOCKEDCANCANCEL = false;
  settings.BACKUPLOCKEDCANDELAY = false;
  // The defaults are in kilobytes and the record holds bytes, hence the factor 1024.
  settings.FRAGTHRESHOLD = editor_default::FRAGTHRESHOLDKB * 1024;
  settings.FRAGSIZE = editor_default::FRAGSIZEKB * 1024;
  settings.TIMESYNC = true;
  settings.NetworkWarnings = true;
  settings.SpeedLimit.SpeedLimit = 0;
  settings.SpeedLimit.SpeedLimitExceptCase = slNoException;
}

AdvancedSettings AdvancedOf(const TSettings& settings) {
  AdvancedSettings a;
  a.worker = settings.Worker;
  a.worker.COMMANDS.clear();
  a.BackupOnShutdownCanUserCancel = settings.BackupOnShutdownCanUserCancel;
  a.BACKUPLOCKED = settings.BACKUPLOCKED;
  a.BACKUPLOCKEDCANSUSPEND = settings.BACKUPLOCKEDCANSUSPEND;
  a.BACKUPLOCKEDCANCANCEL = settings.BACKUPLOCKEDCANCANCEL;
  a.BACKUPLOCKEDCANDELAY = settings.BACKUPLOCKEDCANDELAY;
  a.TIMESYNC = settings.TIMESYNC;
  a.FRAGTHRESHOLD = settings.FRAGTHRESHOLD;
  a.FRAGSIZE = settings.FRAGSIZE;
  a.SpeedLimit = settings.SpeedLimit;
  a.NetworkWarnings = settings.NetworkWarnings;
  return a;
}

void ApplyAdvanced(const AdvancedSettings& a, TSettings& settings) {
  std::string commands = std::move(settings.Worker.COMMANDS);
  settings.Worker = a.worker;
  settings.Worker.COMMANDS = std::move(commands);
  settings.BackupOnShutdownCanUserCancel = a.BackupOnShutdownCanUserCancel;
  settings.BACKUPLOCKED = a.BACKUPLOCKED;
  settings.BACKUPLOCKEDCANSUSPEND = a.BACKUPLOCKEDCANSUSPEND;
  settings.BACKUPLOCKEDCANCANCEL = a.BACKUPLOCKEDCANCANCEL;
  settings.BACKUPLOCKEDCANDELAY = a.BACKUPLOCKEDCANDELAY;
  settings.TIMESYNC = a.TIMESYNC;
  settings.FRAGTHRESHOLD = a.FRAGTHRESHOLD;
  settings.FRAGSIZE = a.FRAGSIZE;
  settings.SpeedLimit = a.SpeedLimit;
  settings.NetworkWarnings = a.NetworkWarnings;
}

void EnsureDefaultTask(TSettings& settings) {
  TTaskHelper helper;
  helper.Assign(settings.Tasks);
  // An empty list gets a first task, which also makes front() below valid.
  if (helper.Count() == 0) {
    helper.Add(std::string(FirstTaskName) + std::string(DefaultTaskMarker));
  }
  settings.Tasks = helper.Tasks();
  // Sorted by name, the first task stays first when it becomes the default.
  if (helper.IndexOfKind(TTaskHelper::kindDefault) < 0) settings.Tasks.front().TaskDefault = true;
}

}  // namespace vtx
