// The server as a systemd service: the unit that "INSTALL" writes, and the commands "INSTALL",
// "UNINSTALL", "START" and "STOP" of the command line.
#pragma once

#include <functional>
#include <string>

#include "platform/system.h"
#include "platform/systemd_unit.h"
#include "server/app/server_setup.h"

namespace vtx {

inline constexpr char kServerUnitName[] = "vtxserver.service";
inline constexpr char kServerDescription[] = "Moduł sterowania systemu archiwizacji danych";
// How long systemd lets the server end its work at a stop (ten minutes).
inline constexpr int kServerStopTimeoutSec = 600;

systemd::ServiceUnit ServerUnit(const std::string& program, const std::string& home);

// Whether the file lies on a local disk (not a network or user-space file system).
using LocalDiskCheck = std::function<bool(const std::string& path)>;

// What a service command tells its user: a title and a text, unless it was silent.
struct ServiceCommandResult {
  bool done = false;  // a service command was given
  int exit_code = 0;
  std::string title;
  std::string text;
};

// Runs the first of "INSTALL", "UNINSTALL", "START", "STOP" that is given; nothing when none
// is. Failures come back as their message with exit code 255 (-1).
ServiceCommandResult RunServiceCommand(const ServerSwitches& switches,
                                       systemd::ServiceManager& manager, const std::string& program,
                                       const std::string& home,
                                       const LocalDiskCheck& local_disk = IsLocalDisk);

}  // namespace vtx
