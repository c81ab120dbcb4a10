/*
 * Turns the command line into one action: a service operation through systemd, or a run of the
 * worker itself. A run prepares the home folder, makes it the current one, claims the single
 * instance, reads the local settings and starts a session; the calling thread then stays in a loop
 * that passes host events to the session until it ends. Failures travel as exceptions up to
 * RunWorkerProgram, which reports them and turns them into the exit code.
 */
#include "worker/worker_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include "base/errors.h"
#include "base/text_format.h"
#include "common/version.h"
#include "platform/event_log.h"
#include "platform/file_io.h"
#include "platform/host_events.h"
#include "platform/ini_file.h"
#include "platform/locks.h"
#include "platform/mounter.h"
#include "platform/system.h"
#include "platform/system_clock.h"
#include "worker/local_settings.h"
#include "worker/packet_task.h"
#include "worker/session.h"

namespace vtx::worker {
namespace {

// The longest single wait of the host loop, so the end of the session is noticed within about half
// a second even without a wake-up.
constexpr int kHostStepMs = 500;
constexpr int kFailureExitCode = 255;

std::string ProgramPath() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  // If the link cannot be read, the path is put together from the program folder and the fixed
  // name VTXWorker.
  return error ? ProgramFolder() + "VTXWorker" : path.string();
}

// An absolute home, so the unit keeps pointing to it whatever the service's current folder.
std::string AbsoluteHome() {
  std::error_code error;
  auto path = std::filesystem::absolute(WorkerHome(), error);
  return error ? WorkerHome() : path.lexically_normal().string();
}

void PrepareHome(const std::string& home) {
  // A folder that already exists keeps its permissions; only one created here is narrowed to its
  // owner with 0700.
  if (fs::FolderExists(home)) return;
  if (!fs::ForceFolders(home))
    RaiseOSError(errno, FormatText("Nie można utworzyć folderu %S.", {home}));
  ::chmod(home.c_str(), 0700);
}

// Where the worker tells what it cannot show anyone: standard error in the foreground, the
// journal as a service.
std::unique_ptr<TVtxEventLogger> MakeWorkerLog(bool service) {
  if (service) return std::make_unique<JournalEventLogger>("VTXWorker");
  class StandardErrorLog : public TVtxEventLogger {
   public:
    void Write(int level, const std::string& text) noexcept override {
      // Level 5000 with the text "x" prints as "VTXWorker: 5000=x"; std::endl flushes, so the line
      // is out even if the process dies next.
      std::cerr << "VTXWorker: " << level << "=" << text << std::endl;
    }
  };
  return std::make_unique<StandardErrorLog>();
}

void Announce(const systemd::CommandSwitches& switches, const std::string& text) {
  if (!switches.Has("SILENT")) std::cout << text << std::endl;
}

void Install(const systemd::CommandSwitches& switches) {
  std::string program = ProgramPath();
  // FORCE skips the disk check altogether, as the left side is tested first.
  if (!switches.Has("FORCE") && !IsLocalDisk(program))
    throw EVTXBase("Usługę można instalować wyłącznie na lokalnym dysku.");
  std::string home = AbsoluteHome();
  systemd::ServiceManager::FromEnvironment().Install(WorkerServiceUnit(program, home));
  std::string host = switches.HostName();
  // Without a host name the ini file is not touched and the home folder is not created here;
  // RunWorker creates it at its first start.
  if (!host.empty()) {
    PrepareHome(home);
    IniFile(IniPath(home)).WriteString(kSectionConnection, kKeyHost, host);
  }
  Announce(switches,
           FormatText("Usługa %S została zainstalowana poprawnie.", {kServiceDisplayName}));
}

void Uninstall(const systemd::CommandSwitches& switches) {
  systemd::ServiceManager::FromEnvironment().Uninstall(kServiceUnitName);
  // Only the presence of the host switch counts here, not its value. The ini file goes after the
  // unit is removed, so a failed uninstall that throws keeps the settings.
  if (switches.HasHostName()) fs::DeleteFile(IniPath(AbsoluteHome()));
  Announce(switches, FormatText("Usługa %S została odinstalowana.", {kServiceDisplayName}));
}

int RunWorker(const systemd::CommandSwitches& switches) {
  const bool service = switches.Has(systemd::kServiceSwitch);
  std::string home = AbsoluteHome();
  PrepareHome(home);
  if (::chdir(home.c_str()) != 0) RaiseOSError(errno, FormatText("Brak folderu %S.", {home}));
  // Before any thread starts, so that the stop signals reach only the host loop.
  HostEvents events;
  std::optional<InstanceLock> instance;
  if (!switches.Has("MULTIINSTANCE")) {
    instance = ClaimSingleInstance(home, kSingleInstanceName);
    // A second instance for the same home ends quietly with exit code 0, before it makes a log or
    // a session. The claim is held in this local until RunWorker returns.
    if (!instance) return 0;
  }
  std::unique_ptr<TVtxEventLogger> log = MakeWorkerLog(service);
  std::string ini_path = IniPath(home);
  LocalSettings local = ReadLocalSettings(IniFile(ini_path), "");
  SystemMounter mounter(local.mount_root);
  RealSystemClock real_clock;
  ClockLeftAlone clock_left_alone;
  // The cast gives both branches the type SystemClock&, so the reference binds to one of the two
  // locals and not to a copy.
  SystemClock& clock = local.set_clock ? static_cast<SystemClock&>(real_clock) : clock_left_alone;
  SessionOptions options{ini_path, ComputerName(), OwnVersion(), service,
                         [&events] { events.WakeUp(); }};
  // The session works with references to events, log, mounter and clock. They are declared before
  // it and so destroyed after it; keep that order when adding services.
  TClientTask session(
      std::move(options),
      SessionServices{mounter, clock,
                      [&log](int32_t level, const std::string& text) { log->Write(level, text); }});
  session.Start();
  if (service) systemd::NotifyReady();
  while (!session.Ended()) {
    switch (events.Wait(kHostStepMs)) {
      case HostEvent::kStopSignal:
        if (service) systemd::NotifyStopping();
        // Stop only asks: the loop goes on until Ended() is true, so work in progress can wind
        // down while further events are still handled. A repeated signal just calls Stop again.
        session.Stop();
        break;
      case HostEvent::kClockChanged:
        session.RequestServerTime();
        break;
      default:
        break;
    }
  }
  // The fatal text is read after the join, when the session can no longer change it. Thrown from
  // here, it becomes exit code 255 in RunWorkerProgram.
  session.Join();
  std::string fatal = session.FatalError();
  if (!fatal.empty()) throw EVTXBase(fatal);
  return 0;
}

void ReportFailure(const systemd::CommandSwitches& switches, const std::exception& error) {
  bool service = switches.Has(systemd::kServiceSwitch);
  // A service reports to the journal even with SILENT, which mutes only the foreground output. The
  // logger is made afresh because the one in RunWorker is gone by now, or was never made.
  if (service) {
    MakeWorkerLog(true)->Write(5000, error.what());
    return;
  }
  if (switches.Has("SILENT")) return;
  std::cerr << kErrorCaption << ": " << error.what() << "\r\n"
            << "Rodzaj błędu: " << ExceptionClassName(error) << std::endl;
}

}  // namespace

systemd::ServiceUnit WorkerServiceUnit(const std::string& program_path, const std::string& home) {
  systemd::ServiceUnit unit;
  unit.unit_name = kServiceUnitName;
  unit.display_name = kServiceDisplayName;
  unit.description = kServiceDescription;
  unit.program = program_path;
  unit.environment = {{kWorkerHomeVariable, home}};
  // 7200 seconds give a stopping worker two hours before systemd ends it by force.
  unit.timeout_stop_sec = kServiceStopTimeoutSec;
  return unit;
}

int RunWorkerProgram(const systemd::CommandSwitches& switches) {
  SetInteractive(!switches.Has(systemd::kServiceSwitch));
  try {
    std::string action = switches.FirstOf({"INSTALL", "UNINSTALL", "START", "STOP"});
    if (action == "INSTALL") {
      Install(switches);
    } else if (action == "UNINSTALL") {
      Uninstall(switches);
    } else if (action == "START") {
      systemd::ServiceManager::FromEnvironment().Start(kServiceUnitName);
    } else if (action == "STOP") {
      systemd::ServiceManager::FromEnvironment().Stop(kServiceUnitName);
    } else {
      // With none of the four action switches the program becomes the worker and its result is the
      // exit code; the other branches share the 0 below.
      return RunWorker(switches);
    }
    return 0;
  } catch (const std::exception& error) {
    ReportFailure(switches, error);
    return kFailureExitCode;
  }
}

}  // namespace vtx::worker
