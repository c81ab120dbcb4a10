// The programs install, remove, start and stop themselves as systemd services, and read their
// command-line switches the same way. Both programs use this one header for that.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vtx::systemd {

inline constexpr std::string_view kDefaultUnitFolder = "/etc/systemd/system";
// systemd creates this folder when it runs as the system manager; its absence means that
// no systemd is there to talk to (a container without an init, a chroot, another init).
inline constexpr std::string_view kSystemdRunFolder = "/run/systemd/system";

// The switch that the unit's ExecStart gives the program.
inline constexpr std::string_view kServiceSwitch = "SERVICE";

// Command-line switches: a word with or without a leading "-" or "/", in any case, and the
// server name that follows "HOSTNAME:".
class CommandSwitches {
 public:
  explicit CommandSwitches(std::vector<std::string> arguments);
  CommandSwitches(int argc, const char* const* argv);

  bool Has(std::string_view word) const;
  // The first of the words that is given, or an empty text; the order of the list decides.
  std::string FirstOf(std::initializer_list<std::string_view> words) const;
  // The text after "HOSTNAME:" in the upper-cased command line, up to the first blank or
  // ASCII punctuation character other than "&", ",", "-", "." and "_".
  std::string HostName() const;
  // True when "HOSTNAME:" is on the command line at all, even with an empty name.
  bool HasHostName() const;

 private:
  std::string UpperLine() const;

  std::vector<std::string> arguments_;
};

// What a unit file says about one of our services.
struct ServiceUnit {
  std::string unit_name;     // "vtxworker.service"
  std::string display_name;  // "Morva Backup System - Worker"
  std::string description;   // the longer Polish description, kept as a comment
  std::string program;       // absolute path of the program file
  std::vector<std::pair<std::string, std::string>> environment;  // e.g. VTX_WORKER_HOME
  int timeout_stop_sec = 0;  // how long systemd lets the service end its work at a stop
};

// The text of the unit file. Raises EOSError (EINVAL) when a value would break the file:
// a line break or other control character in a path, a name or an environment value.
std::string UnitText(const ServiceUnit& unit);

// Runs systemctl with the arguments; answers its exit code and fills the captured output.
using SystemctlRunner =
    std::function<int(const std::vector<std::string>& arguments, std::string& output)>;
// The real runner: "systemctl" found on PATH.
SystemctlRunner RealSystemctl();

// Installs, removes, starts and stops units. The unit folder and the folder whose presence
// tells that systemd runs are parameters, so tests work in a temporary folder.
class ServiceManager {
 public:
  explicit ServiceManager(std::string unit_folder = std::string(kDefaultUnitFolder),
                          std::string systemd_run_folder = std::string(kSystemdRunFolder),
                          SystemctlRunner systemctl = RealSystemctl());

  // The folders from $VTX_UNIT_FOLDER and $VTX_SYSTEMD_FOLDER when they are set (another unit
  // folder, or a test's), else the defaults.
  static ServiceManager FromEnvironment();

  bool SystemdRunning() const;
  std::string UnitPath(std::string_view unit_name) const;

  // Writes the unit file (mode 0644), reloads systemd and enables the unit. The file of an
  // existing unit of that name is replaced; a running instance goes on until it is stopped.
  void Install(const ServiceUnit& unit);
  // Disables the unit and removes its file; a unit that is not there counts as removed.
  void Uninstall(std::string_view unit_name);
  void Start(std::string_view unit_name);
  void Stop(std::string_view unit_name);

 private:
  void RequireSystemd() const;
  void RequireUnitFile(std::string_view unit_name) const;
  // Runs systemctl; a non-zero exit raises EOSError with the pattern and systemctl's output.
  void Systemctl(const std::vector<std::string>& arguments, std::string_view pattern,
                 std::string_view name = {}) const;

  std::string unit_folder_;
  std::string systemd_run_folder_;
  SystemctlRunner systemctl_;
};

// Readiness and stopping as a Type=notify service tells them to systemd; nothing happens when
// the program does not run under systemd.
void NotifyReady();
void NotifyStopping();
void NotifyStatus(const std::string& text);

}  // namespace vtx::systemd
