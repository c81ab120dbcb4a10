/*
 * Turns the service switches into one operation on the systemd unit and a result with title, text
 * and exit code for the caller to show. When several switches are given, the first of install,
 * uninstall, start and stop wins, and a standard exception becomes a result with code 255.
 */
#include "server/app/server_service.h"

#include "base/errors.h"
#include "base/text_format.h"

namespace vtx {
namespace {

constexpr char kInstallTitle[] = "VTXServer - Instalacja";
constexpr char kUninstallTitle[] = "VTXServer - Deinstalacja";
// The program's exit code -1, as for any failure of the program's start.
constexpr int kFailedExitCode = 255;

ServiceCommandResult Done(std::string title, std::string text, int exit_code = 0) {
  return {true, exit_code, std::move(title), std::move(text)};
}

}  // namespace

// The home goes into the unit's environment, so the service works on the same home as the command
// that installed it.
systemd::ServiceUnit ServerUnit(const std::string& program, const std::string& home) {
  systemd::ServiceUnit unit;
  unit.unit_name = kServerUnitName;
  unit.display_name = kServerProductName;
  unit.description = kServerDescription;
  unit.program = program;
  unit.environment = {{kServerHomeVariable, home}};
  unit.timeout_stop_sec = kServerStopTimeoutSec;
  return unit;
}

ServiceCommandResult RunServiceCommand(const ServerSwitches& switches,
                                       systemd::ServiceManager& manager, const std::string& program,
                                       const std::string& home, const LocalDiskCheck& local_disk) {
  // The title follows the same precedence: install beats uninstall.
  const std::string title =
      switches.uninstall && !switches.install ? kUninstallTitle : std::string(kServerProductName);
  try {
    if (switches.install) {
      // Force skips the local disk test. The exception is caught below, so a refusal ends as an
      // ordinary failed result.
      if (!switches.force && !local_disk(program))
        throw EVTXBase("Usługę można instalować wyłącznie na lokalnym dysku.");
      manager.Install(ServerUnit(program, home));
      return Done(kInstallTitle,
                  FormatText("Usługa %S została zainstalowana poprawnie.", {kServerProductName}));
    }
    if (switches.uninstall) {
      manager.Uninstall(kServerUnitName);
      return Done(kUninstallTitle,
                  FormatText("Usługa %S została odinstalowana.", {kServerProductName}));
    }
    if (switches.start) {
      manager.Start(kServerUnitName);
      return Done(title, {});
    }
    if (switches.stop) {
      manager.Stop(kServerUnitName);
      return Done(title, {});
    }
  } catch (const std::exception& e) {
    return Done(switches.install ? kInstallTitle : title, e.what(), kFailedExitCode);
  }
  // Reached when none of the four switches was set.
  return {};
}

}  // namespace vtx
