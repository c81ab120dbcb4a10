#include "server/app/server_controller.h"

#include <sys/utsname.h>

#include <cstdio>

#include "base/strings.h"
#include "base/text_format.h"
#include "common/version.h"
#include "platform/locks.h"
#include "server/net/peer_catalog.h"
#include "server/tasks/script_events.h"

namespace vtx {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kRefusedLevel = 3000;
constexpr char kRefusedText[] =
    "Odrzucono połączenie: przekroczono limit połączeń obsługiwanych przez serwer.";

CatalogEnvironment EnvironmentFor(const std::string& home, TWarList& warnings,
                                  CatalogObserver& observer) {
  CatalogEnvironment env;
  env.home = home;
  env.warnings = &warnings;
  env.observer = &observer;
  return env;
}

// The kernel's major and minor version, as the system version of the start-up note.
std::pair<int, int> SystemVersion() {
  // A release of "6.8.0-45-generic" gives {6, 8}, as scanning stops after the second number; if
  // uname fails, both stay 0.
  utsname name{};
  int major = 0, minor = 0;
  if (uname(&name) == 0) std::sscanf(name.release, "%d.%d", &major, &minor);
  return {major, minor};
}

std::shared_ptr<Mounter> MounterFor(const ControllerSetup& setup) {
  if (setup.mounter) return setup.mounter;
  return std::make_shared<SystemMounter>(setup.mount_root);
}

// A backup's archive is listed in the journal from the moment the job names it until it passed
// verification: all that time it is being written or may still be.
ArchiveRegistry::WrittenElsewhere BackupsInProgress(std::shared_ptr<UnverifiedArchives> journal) {
  return ListedAsInProgress([journal = std::move(journal)] { return journal->Listed(); });
}

// A deadline already passed gives 0, and parts of a millisecond are cut off, so 0.9 ms left gives
// 0 as well.
int MillisecondsUntil(Clock::time_point when) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

ServerController::ServerController(ControllerSetup setup, HostEvents& events)
    : setup_(std::move(setup)),
      events_(events),
      observer_(peers_, bus_, setup_.echo_fd),
      env_(EnvironmentFor(setup_.home, warnings_, observer_)),
      db_(env_),
      queue_([&events] { events.WakeUp(); }),
      unverified_(
          std::make_shared<UnverifiedArchives>(JoinPath({setup_.home, kUnverifiedJournalName}))),
      mounter_(MounterFor(setup_)),
      network_(*mounter_),
      replications_(ReplicatorEnvironment{
          [this] { return std::make_unique<TVTXDBAbstractionLayer>(env_); }, &network_,
          [this](int32_t message, int32_t kind) {
            bus_.Post(MakeNotification(message, kind, kind));
          }}),
      archives_in_use_(std::make_shared<ArchiveRegistry>(BackupsInProgress(unverified_))),
      follow_up_(std::make_shared<ArchiveFollowUp>(
          [this] { return std::make_unique<TVTXDBAbstractionLayer>(env_); }, archives_in_use_,
          [this](IServerSettings& settings, const std::string& station, const std::string& task) {
            replications_.StartAfterBackup(settings, station, task);
          })),
      jobs_(MakeBackupServices()),
      services_{
          .peers = peers_,
          .bus = bus_,
          .counter = counter_,
          .catalogs = PeerCatalogs(env_),
          .log_unregistered = [this](
                                  const std::string& name, int32_t level,
                                  const std::string& text) { LogUnregistered(name, level, text); },
          .report_lost_event = [this](const std::string& name, const std::string& text,
                                      const std::string& why) { ReportLost(name, text, why); },
          .offer_upgrade = {},
          .connection_ended = [this](TWorkerPeer& peer) { unverified_->SetAside(peer.Name()); },
          .routes = jobs_.Routes(),
          .application_mode = setup_.switches.ApplicationMode(),
          .max_packet_size = setup_.max_packet_size,
          .registration_timeout = setup_.registration_timeout,
          .packet_gap_timeout = setup_.packet_timeout,
          .repeated_logs = &repeated_logs_,
      },
      tcp_(ConnectionHandler(services_),
           TcpServerLimits{
               .max_connections = setup_.max_connections,
               .max_unregistered = setup_.max_unregistered,
               .on_refused = [this](const std::string& address) { NoteRefused(address); }}) {
  peers_.StartWatchdog();
  scheduler_ = std::make_unique<TSchedulerTask>(
      schedule_targets_, [this] { return std::make_unique<TVTXDBAbstractionLayer>(env_); });
}

ServerController::~ServerController() {
  Close();
}

// Main thread only, as it uses db_ directly. A failed write is reported elsewhere instead of
// raised, so starting and stopping carry on without the catalog.
void ServerController::LogServer(int32_t level, const std::string& text, int32_t kind) {
  try {
    db_.LogAs(kLogServer, level, {}, 0, kind, text);
  } catch (const std::exception& e) {
    ReportLost(std::string(kLogServer), text, e.what());
  }
}

void ServerController::LogUnregistered(const std::string& name, int32_t level,
                                       const std::string& text) {
  // Capturing by reference works because Synchronize returns only after the call has run or been
  // dropped. A catalog failure is raised here, on the calling thread.
  bool ran = queue_.Synchronize([&] { db_.LogAs(name, level, {}, 0, 0, text); });
  if (!ran) ReportLost(name, text, "Zamykanie programu...");
}

void ServerController::NoteRefused(const std::string& peer_address) {
  // The limiter is asked first, so that an address refused again and again does not fill the list.
  if (!repeated_logs_.Admit(peer_address, kRefusedLevel, kRefusedText, Clock::now())) return;
  std::lock_guard guard(refused_lock_);
  refused_.push_back(peer_address);
}

void ServerController::WriteHeldLines() {
  // Swapped out under the lock and written after it, so the listener's thread does not wait in
  // NoteRefused for a catalog write.
  std::vector<std::string> refused;
  {
    std::lock_guard guard(refused_lock_);
    refused.swap(refused_);
  }
  for (const std::string& address : refused) WriteAs(address, kRefusedLevel, kRefusedText);
  for (const RepeatedLogLimiter::Line& line : repeated_logs_.TakeCounts(Clock::now()))
    WriteAs(line.name, line.level, line.text);
}

void ServerController::WriteAs(const std::string& name, int32_t level, const std::string& text) {
  try {
    db_.LogAs(name, level, {}, 0, 0, text);
  } catch (const std::exception& e) {
    ReportLost(name, text, e.what());
  }
}

void ServerController::ReportLost(const std::string& name, const std::string& text,
                                  const std::string& why) {
  // For the name "ws1", the text "A" and the reason "B" the line reads "ws1: A (B)". A negative
  // descriptor or a null logger skips that output.
  std::string line = name + ": " + text + " (" + why + ")";
  if (setup_.echo_fd >= 0) WriteLine(setup_.echo_fd, line + "\n");
  if (setup_.event_logger) setup_.event_logger->Write(5000, line);
}

BackupServices ServerController::MakeBackupServices() {
  BackupServices services(peers_, env_);
  services.server_version = OwnVersion();
  services.report_lost_event = [this](const std::string& name, const std::string& text,
                                      const std::string& why) { ReportLost(name, text, why); };
  services.run_script_event = RunServerScriptEvent;
  services.unverified = unverified_;
  services.follow_up = follow_up_;
  services.max_archive_size = setup_.max_archive_size;
  services.connect_store_resources = [this](IServerSettings&, const std::string& root) {
    return ConnectStoreResources(root);
  };
  return services;
}

// On a job's thread, which has its own catalog object but hands over only its settings: the
// connection is logged through a catalog object of its own.
bool ServerController::ConnectStoreResources(const std::string& root) {
  try {
    TVTXDBAbstractionLayer db(env_);
    return network_.Reachable(root, db, db);
  } catch (const std::exception& e) {
    ReportLost(std::string(kLogServer), "Podłączanie: " + root, e.what());
    return true;  // without a catalog nothing is known of resources: the folder decides
  }
}

void ServerController::StartDueReplicationsNow() {
  try {
    StartDueReplications(db_, replications_, db_.CurrentTime());
  } catch (const std::exception& e) {
    LogServer(5000, std::string("Nie można uruchomić zaplanowanej replikacji. Powód: ") + e.what());
  }
}

bool ServerController::StartUp() {
  bool application = setup_.switches.ApplicationMode();
  LogServer(2000, application ? "Uruchomienie programu w trybie aplikacji"
                              : "Uruchomienie programu w trybie usługi");
  if (setup_.switches.new_version) {
    try {
      db_.LogAs(kLogHelper, 2000, {}, 0, 0,
                FormatText("Zainstalowano nową wersję (%S). Aktualizacja programu zakończona.",
                           {OwnVersion()}));
    } catch (const std::exception& e) {
      ReportLost(std::string(kLogHelper), "NEWVER", e.what());
    }
  }
  auto [major, minor] = SystemVersion();
  LogServer(2000, FormatText("OS: %D.%D, VER: %S", {major, minor, OwnVersion()}), 100);
  if (!setup_.previous_run_clean)
    LogServer(5000, "Poprzednie zamknięcie programu było nieoczekiwane");
  RemoveUnverifiedArchives();
  OpenAdminChannel();
  // OnStart runs whether or not the listener came up; the result tells only the listener's state.
  bool running = SetServerRunning(true);
  RunScriptEvent("OnStart");
  return running;
}

// Before the listener opens: a worker that still sends the archive of a job of the previous
// run must not find its beginning taken for a whole archive.
void ServerController::RemoveUnverifiedArchives() {
  for (const std::string& path : unverified_->RemoveLeftovers())
    LogServer(3000, FormatText("Usunięto niezweryfikowane archiwum \"%S\" zadania przerwanego "
                               "przez zakończenie programu.",
                               {path}));
}

void ServerController::ApplySpeedLimit() {
  counter_.SetLimitMegabits(db_.SpeedLimitMegabits());
}

std::future<void> ServerController::SetServerRunningLater(bool on) {
  return queue_.Post([this, on] { SetServerRunning(on); });
}

ServerStatus ServerController::Status() const {
  if (stopping_) return ServerStatus::kStopping;
  return tcp_.Active() ? ServerStatus::kRunning : ServerStatus::kStopped;
}

uint16_t ServerController::ListenPort() const {
  return tcp_.Active() || setup_.port == 0 ? tcp_.Port() : setup_.port;
}

bool ServerController::WritingMedium() {
  return replications_.Running(kReplicateDisc) > 0 || replications_.Running(kReplicateTape) > 0 ||
         LockExists(setup_.home, kReplicatorLockName);
}

bool ServerController::SetServerRunning(bool on) {
  if (on == tcp_.Active()) return true;
  // A stop runs the calls of other threads while it waits; one of them may ask for a start
  // or another stop, which must wait for this one to end.
  if (switching_) return false;
  switching_ = true;
  bool reached = on ? StartServer() : (StopServer(), true);
  switching_ = false;
  return reached;
}

bool ServerController::StartServer() {
  try {
    tcp_.Start(setup_.listen_address, setup_.port);
    last_start_ = Now();
    LogServer(2000, "Uruchomienie serwera");
    ApplySpeedLimit();
    scheduler_->SetEnabled(true);
  } catch (const std::exception& e) {
    LogServer(5000, std::string("Błąd podczas uruchamiania serwera TCP. Powód: ") + e.what());
  }
  return tcp_.Active();
}

void ServerController::StopServer() {
  stopping_ = true;
  try {
    scheduler_->SetEnabled(false);
    // Verifications in progress give up instead of holding the connections open.
    jobs_.BeginStop();
    tcp_.RequestStop();
    counter_.Reset();
    // Connection threads may wait for the main thread to write their last events.
    while (!tcp_.WaitForConnections(std::chrono::milliseconds(100))) queue_.RunPending();
    tcp_.Stop();
    WaitForPreparations();
    jobs_.EndStop();
  } catch (const std::exception& e) {
    // The console shows the state that was reached and can try again.
    LogServer(5000, std::string("Błąd podczas zatrzymywania serwera TCP. ") + e.what());
    LogServer(3000, "Program wymaga ponownego uruchomienia!");
    restart_needed_ = true;
  }
  stopping_ = false;
  LogServer(2000, "Zatrzymanie serwera.");
}

void ServerController::WaitForPreparations() {
  std::vector<std::string> stopped = jobs_.WaitPreparing(kPreparationWait);
  restart_needed_ = restart_needed_ || !stopped.empty();
  if (stopped.empty()) return;
  LogServer(5000,
            "Operacje przygotowań do zadań archiwizacji po stronie serwera nie zostały "
            "zakończone w przewidzianym czasie.");
  for (const std::string& station : stopped)
    LogServer(5000, FormatText("Wątek przygotowawczy dla stacji %S został zatrzymany przez serwer.",
                               {station}));
  LogServer(3000, "Program wymaga ponownego uruchomienia!");
}

// The script is told whether the server runs as an application (1) or as a service (0).
void ServerController::RunScriptEvent(const std::string& event) {
  std::string mode = setup_.switches.ApplicationMode() ? "1" : "0";
  RunServerScriptEvent(db_, db_, event, {mode});
}

void ServerController::RunLoop() {
  auto next_tick = Clock::now() + std::chrono::milliseconds(counter_.TickMs());
  auto next_general = Clock::now() + kGeneralTimer;
  while (true) {
    HostEvent event = events_.Wait(MillisecondsUntil(std::min(next_tick, next_general)));
    if (event == HostEvent::kStopSignal) return;
    queue_.RunPending();
    auto now = Clock::now();
    if (now >= next_tick) {
      counter_.Tick();
      WriteHeldLines();
      next_tick += std::chrono::milliseconds(counter_.TickMs());
      if (next_tick <= now) next_tick = now + std::chrono::milliseconds(counter_.TickMs());
    }
    if (now >= next_general) {
      bus_.Post(MakeNotification(kNotifyLogWritten, 0, 1));
      StartDueReplicationsNow();
      next_general = now + kGeneralTimer;
    }
  }
}

AdminContext ServerController::Administration() {
  return {[this] { return std::make_unique<TVTXDBAbstractionLayer>(env_); }, peers_, jobs_,
          restores_, replications_};
}

// Tools on this machine reach the running server through it; a server without it still backs
// up, so a failure is only logged.
void ServerController::OpenAdminChannel() {
  try {
    admin_ = std::make_unique<AdminChannel>(setup_.home, AdminOperations(Administration()));
  } catch (const std::exception& e) {
    LogServer(3000, std::string("Kanał administracyjny niedostępny: ") + e.what());
  }
}

void ServerController::Close() {
  if (closed_) return;
  closed_ = true;
  admin_.reset();
  RunScriptEvent("OnStop");
  SetServerRunning(false);
  if (follow_up_->Stop() > 0)
    LogServer(5000, "Porządkowanie archiwów nie zakończyło się w przewidzianym czasie.");
  scheduler_.reset();
  replications_.StopAll();
  queue_.RunPending();
  queue_.Close();
  WriteHeldLines();
  LogServer(2000, "Zamykanie programu...");
  peers_.StopWatchdog();
  LogServer(2000, "Zamknięcie programu.");
}

}  // namespace vtx
