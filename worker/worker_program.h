// The VTXWorker program: its command line installs, removes, starts and stops the service, and
// without those switches it runs the worker (as the service with SERVICE, else in the
// foreground), one instance per home folder.
#pragma once

#include <string>

#include "platform/systemd_unit.h"

namespace vtx::worker {

inline constexpr char kServiceUnitName[] = "vtxworker.service";
inline constexpr char kServiceDisplayName[] = "Morva Backup System - Worker";
inline constexpr char kServiceDescription[] = "Moduł wykonywania zadań systemu archiwizacji danych";
inline constexpr int kServiceStopTimeoutSec = 7200;
inline constexpr char kSingleInstanceName[] = "VTX WORKER Unique Mutex Name";
inline constexpr char kErrorCaption[] = "Morva Backup System (Worker)";

// The unit that INSTALL writes for the program at `program_path` with the given home folder.
systemd::ServiceUnit WorkerServiceUnit(const std::string& program_path, const std::string& home);

// Runs the program; answers the exit code (255, that is -1, after a failure).
int RunWorkerProgram(const systemd::CommandSwitches& switches);

}  // namespace vtx::worker
