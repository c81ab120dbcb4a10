#include "server/app/server_program.h"

#include <cxxabi.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <typeinfo>

#include "base/strings.h"
#include "base/text_format.h"
#include "common/version.h"
#include "platform/allocator.h"
#include "platform/event_log.h"
#include "platform/file_io.h"
#include "platform/host_events.h"
#include "platform/locks.h"
#include "platform/system.h"
#include "server/app/console_server.h"
#include "server/app/run_marker.h"
#include "server/app/server_controller.h"
#include "server/app/server_log.h"
#include "server/app/server_service.h"
#include "server/catalog/catalog_startup.h"

namespace vtx {
namespace {

constexpr char kInstanceLockName[] = "VTX SERVER Unique Mutex Name";
constexpr char kEventSource[] = "VTXServer";
// How long a service start waits before its single second try for the lock.
constexpr int kServiceRetryMs = 4000;
constexpr int kTakeOverWaitMs = 60000;
constexpr int kStdErr = 2;

constexpr char kReplicationBusyText[] =
    "Usługa VTX Server działa w tle i wykonuje operację zapisu na nośnik optyczny lub nośnik "
    "taśmowy. Aby wywołać konsolę programu, usługa VTX Server musi zostać zatrzymana, co może "
    "doprowadzić do błędu zapisu i uszkodzenia struktury nośnika.\n\r\n\rPolecenie "
    "\"Przerwij\" przerywa dalsze uruchamianie konsoli programu (Zalecane).";

// A message for the person at the terminal: the title, then the text.
void Tell(const std::string& title, const std::string& text) {
  WriteLine(kStdErr, title + ": " + text + "\n");
}

// Gives a readable type name for error messages: vtx::EVTXBase becomes EVTXBase, the prefix being
// five characters. __cxa_demangle allocates with malloc, hence free as the deleter; when it fails,
// the raw type name is used.
std::string ClassName(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
  std::string text = status == 0 && name ? name.get() : typeid(e).name();
  if (text.rfind("vtx::", 0) == 0) text.erase(0, 5);
  return text;
}

// Keeps only the file name of argv[0] and puts the program's folder before it, so
// "./bin/VTXServer" started from anywhere gives the same path for the service unit.
std::string ProgramPath(const char* argv0) {
  std::string name = argv0 ? argv0 : "VTXServer";
  size_t slash = name.rfind('/');
  return ProgramFolder() + (slash == std::string::npos ? name : name.substr(slash + 1));
}

// The output is trimmed because systemctl ends it with a newline, which would spoil a comparison
// with a plain word.
int SystemctlCode(const std::vector<std::string>& arguments, std::string* output = nullptr) {
  std::string captured;
  int code = systemd::RealSystemctl()(arguments, captured);
  if (output) *output = Trim(captured);
  return code;
}

// systemctl is asked only when systemd runs; exit code 0 of is-active means active.
bool ServiceActive(const systemd::ServiceManager& manager) {
  return manager.SystemdRunning() && SystemctlCode({"is-active", "--quiet", kServerUnitName}) == 0;
}

bool SystemStopping(const systemd::ServiceManager& manager) {
  std::string state;
  if (!manager.SystemdRunning()) return false;
  // The exit code is no help here: systemctl answers non-zero for several states, so the printed
  // word decides.
  SystemctlCode({"is-system-running"}, &state);
  return state == "stopping";
}

// Every worker holds a socket and a catalog connection (several descriptors); the default soft
// limit of 1024 would turn workers away long before the hard limit does.
void RaiseDescriptorLimit() {
  rlimit limit{};
  // Nothing to do when the soft limit has reached the hard one. A failure is not reported; the
  // server then runs with the limit it has.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

class ServerRun {
 public:
  ServerRun(const ServerSwitches& switches, std::string home)
      : switches_(switches), home_(std::move(home)) {}

  int Run();

 private:
  std::optional<InstanceLock> ClaimInstance();
  std::optional<InstanceLock> TakeOverFromService();
  std::optional<InstanceLock> WaitForInstance(int timeout_ms);
  int RunWithInstance();
  int RunController(bool previous_run_clean);
  std::unique_ptr<ConsoleServer> OpenConsole(ServerController& controller,
                                             std::vector<std::string> startup_notes);
  void Fail(const std::exception& e);
  void RestartServiceIfTakenOver();

  const ServerSwitches switches_;
  const std::string home_;
  HostEvents events_;  // before any thread, so that the stop signals reach only the main loop
  std::unique_ptr<TVtxEventLogger> event_log_ = MakeEventLogger(kEventSource, home_);
  systemd::ServiceManager services_ = systemd::ServiceManager::FromEnvironment();
  // Set only after the lock was won from a stopped service; it makes the exit start that service
  // again.
  bool restart_service_on_exit_ = false;
};

// Tries at once and then every 100 ms; the wait for events doubles as the pause, so a stop signal
// ends it early. With 60000 ms that is up to 601 tries.
std::optional<InstanceLock> ServerRun::WaitForInstance(int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 100) {
    if (auto lock = ClaimSingleInstance(home_, kInstanceLockName)) return lock;
    if (events_.Wait(100) == HostEvent::kStopSignal) return std::nullopt;  // "Przerwij"
  }
  return std::nullopt;
}

// Refuses while the replicator lock exists, since stopping the service then could ruin a disc or
// tape being written. Otherwise it stops the service and waits for the lock, which the old process
// may hold until it has finished closing.
std::optional<InstanceLock> ServerRun::TakeOverFromService() {
  if (LockExists(home_, kReplicatorLockName)) {
    Tell("VTX Server - Uruchamianie", kReplicationBusyText);
    return std::nullopt;
  }
  Tell("VTX Server - Uruchamianie",
       FormatText("Trwa zatrzymywanie usługi %S...", {kServerProductName}));
  try {
    services_.Stop(kServerUnitName);
  } catch (const std::exception& e) {
    Tell("VTX Server (druga instancja)", FormatText("Nie można zatrzymać usługi: %S", {e.what()}));
    return std::nullopt;
  }
  auto lock = WaitForInstance(kTakeOverWaitMs);
  if (lock) restart_service_on_exit_ = true;
  return lock;
}

// A service that finds the lock taken tries once more after four seconds. A foreground start takes
// over from an active service, but only reports when the lock belongs to another kind of run.
std::optional<InstanceLock> ServerRun::ClaimInstance() {
  if (auto lock = ClaimSingleInstance(home_, kInstanceLockName)) return lock;
  if (switches_.service) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kServiceRetryMs));
    return ClaimSingleInstance(home_, kInstanceLockName);
  }
  if (ServiceActive(services_)) return TakeOverFromService();
  Tell("VTX Server (druga instancja)", "VTX Server jest już uruchomiony.");
  return std::nullopt;
}

int ServerRun::Run() {
  // Comes first so that the mode is known to everything the run calls.
  SetInteractive(switches_.ApplicationMode());
  try {
    return RunWithInstance();
  } catch (const std::exception& e) {
    Fail(e);
    return 255;
  }
}

int ServerRun::RunWithInstance() {
  RaiseDescriptorLimit();
  std::optional<InstanceLock> instance = ClaimInstance();
  // For a service, 0 makes systemd see a normal end instead of a failed one.
  if (!instance) return switches_.service ? 0 : 1;
  int code;
  {
    // The inner block ends the marker's life while the lock is still held, so the next instance
    // cannot meet a marker of this one.
    RunMarker marker(home_);
    code = RunController(marker.PreviousRunClean());
  }
  // The restarted service needs this lock. If it were still held, the service would wait, find it
  // taken and end.
  instance.reset();
  RestartServiceIfTakenOver();
  return code;
}

int ServerRun::RunController(bool previous_run_clean) {
  ServerIni ini(home_);
  CatalogStartupOptions options{.home = home_,
                                .unclean_end = !previous_run_clean,
                                .repair_requested = switches_.repair_db,
                                .compact_requested = switches_.compact_db,
                                .program_version = OwnVersion(),
                                .help_url = ini.HelpUrl()};
  ProgressOperation window{std::string(kStartupCaption)};
  CatalogStartupResult catalog = RunCatalogStartup(options, window);
  for (const std::string& line : window.Lines()) WriteLine(kStdErr, line + "\n");
  if (!catalog.ok) {
    if (switches_.service) event_log_->Write(5000, std::string(kServiceDatabaseFailedText));
    return 1;
  }
  ControllerSetup setup{.home = home_,
                        .switches = switches_,
                        .previous_run_clean = previous_run_clean,
                        .listen_address = ini.ListenAddress(),
                        .port = ini.ListenPort(),
                        .max_packet_size = ini.MaxPacketSize(),
                        .max_connections = ini.MaxConnections(),
                        .max_unregistered = ini.MaxUnregisteredConnections(),
                        .registration_timeout = ini.RegistrationTimeout(),
                        .packet_timeout = ini.PacketTimeout(),
                        .max_archive_size = ini.MaxArchiveSize(),
                        .mount_root = ini.MountRoot(),
                        .mounter = nullptr,
                        .echo_fd = switches_.service ? -1 : kStdErr,
                        .event_logger = event_log_.get()};
  ServerController controller(setup, events_);
  if (!controller.StartUp()) {
    if (switches_.service) event_log_->Write(5000, std::string(kServiceTcpFailedText));
    return 1;
  }
  std::unique_ptr<ConsoleServer> console = OpenConsole(controller, window.Lines());
  if (switches_.service) systemd::NotifyReady();
  controller.RunLoop();
  console.reset();
  if (switches_.service) systemd::NotifyStopping();
  controller.Close();
  return 0;
}

// What the console's options page changes in the running server and its settings file.
ConsoleOptionsHooks OptionsHooks(ServerController& controller, IniFile ini) {
  return {.apply_speed_limit =
              [&controller](int64_t megabits) { controller.Counter().SetLimitMegabits(megabits); },
          .applied_speed_limit = [&controller] { return controller.Counter().Limit(); },
          .write_password_hash =
              [ini](const std::string& hash) mutable {
                WriteConsolePasswordHash(ini, hash);
                fs::SetMode(ini.Path(), 0600);  // a hash others can read can be guessed at
              },
          .archives = controller.ArchivesInUse(),
          .store_busy =
              [&controller] {
                return StoreBusyReason(controller.Peers(),
                                       controller.Administration().replications);
              }};
}

// A server whose console cannot listen still backs up; the administrator learns why.
std::unique_ptr<ConsoleServer> ServerRun::OpenConsole(ServerController& controller,
                                                      std::vector<std::string> startup_notes) {
  ServerIni ini(home_);
  ConsoleSettings settings = ReadConsoleSettings(ini.File());
  if (!settings.enabled) return nullptr;
  auto note = [this](const std::string& text, int level = 3000) {
    if (switches_.service) event_log_->Write(level, text);
    WriteLine(kStdErr, text + "\n");
  };
  try {
    auto console = std::make_unique<ConsoleServer>(
        ConsoleSetup{.settings = settings,
                     .password_hash = [file = ini.File()] { return ReadConsolePasswordHash(file); },
                     .operations = AdminOperations(controller.Administration()),
                     .catalogs = controller.Administration().catalogs,
                     .peers = controller.Peers(),
                     .warnings = controller.Warnings(),
                     .bus = controller.Bus(),
                     .note = [note](const std::string& text) { note(text); },
                     .server = ControlOf(controller, ini.HelpUrl()),
                     .startup_notes = std::move(startup_notes),
                     .options = OptionsHooks(controller, ini.File())});
    note("Konsola: " + console->Url(), 2000);
    return console;
  } catch (const std::exception& e) {
    note(e.what());
    return nullptr;
  }
}

// The two reports are independent: silent suppresses the terminal text but not the event log entry
// of a service.
void ServerRun::Fail(const std::exception& e) {
  if (switches_.service)
    event_log_->Write(5000, FormatText(kServiceStartFailedPattern, {e.what()}));
  if (!switches_.silent)
    Tell(kServerProductName, std::string(e.what()) + "\nRodzaj błędu: " + ClassName(e));
}

void ServerRun::RestartServiceIfTakenOver() {
  // No restart while the whole system is going down, when a start would work against the shutdown.
  if (!restart_service_on_exit_ || SystemStopping(services_)) return;
  try {
    services_.Start(kServerUnitName);
  } catch (const std::exception&) {
    // As before the take-over: the service is the administrator's to start.
  }
}

int RunServiceSwitches(const ServerSwitches& switches, const std::string& program,
                       const std::string& home) {
  systemd::ServiceManager manager = systemd::ServiceManager::FromEnvironment();
  ServiceCommandResult result = RunServiceCommand(switches, manager, program, home);
  // Silent hides the texts of install and uninstall only; a failed start or stop is still told.
  // The exit code is the same either way.
  bool quiet = switches.silent && (switches.install || switches.uninstall);
  if (!result.text.empty() && !quiet) Tell(result.title, result.text);
  return result.exit_code;
}

}  // namespace

int RunServerProgram(int argc, const char* const* argv) {
  // Connection threads come and go by the hundred; a few shared arenas keep the memory they
  // leave behind small.
  LimitAllocatorArenas(4);
  ServerSwitches switches = ParseServerSwitches(systemd::CommandSwitches(argc, argv));
  std::string home = ServerHome();
  // Decided before a ServerRun exists, so a service command needs neither the instance lock nor
  // the stop-signal set-up.
  if (switches.install || switches.uninstall || switches.start || switches.stop)
    return RunServiceSwitches(switches, ProgramPath(argc > 0 ? argv[0] : nullptr), home);
  try {
    ServerRun run(switches, home);
    return run.Run();
  } catch (const std::exception& e) {
    // Only what comes before the run itself (the stop-signal set-up) ends here.
    if (!switches.silent)
      Tell(kServerProductName, std::string(e.what()) + "\nRodzaj błędu: " + ClassName(e));
    return 255;
  }
}

}  // namespace vtx
