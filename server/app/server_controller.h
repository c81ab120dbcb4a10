// The server's controller: it owns the worker registry, the notification bus, the transfer
// counter and the listener, starts and stops the TCP server, keeps the server's own catalog
// object on the main thread, and runs the main loop with its timers until a stop signal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/host_events.h"
#include "platform/mounter.h"
#include "server/app/admin_channel.h"
#include "server/app/admin_operations.h"
#include "server/app/archive_follow_up.h"
#include "server/app/main_thread_queue.h"
#include "server/app/server_log.h"
#include "server/app/server_setup.h"
#include "server/catalog/catalog_layer.h"
#include "server/catalog/warning_list.h"
#include "server/net/archive_pieces.h"
#include "server/net/backup_task.h"
#include "server/net/connection_context.h"
#include "server/net/tcp_server.h"
#include "server/net/transfer_counter.h"
#include "server/net/unverified_archives.h"
#include "server/retention/archive_registry.h"
#include "server/retention/replication_runs.h"
#include "server/tasks/network_resources.h"
#include "server/tasks/scheduler.h"

namespace vtx {

// Held while a replication writes to an optical disc or a tape.
inline constexpr char kReplicatorLockName[] = "VTX SERVER IPCReplicatorInfo Name";

enum class ServerStatus { kStopped, kRunning, kStopping };

struct ControllerSetup {
  std::string home;
  ServerSwitches switches;
  bool previous_run_clean = true;
  std::string listen_address;  // empty: every local address
  uint16_t port = kDefaultServerPort;
  int32_t max_packet_size = kDefaultMaxPacketSize;
  size_t max_connections = kDefaultMaxConnections;
  size_t max_unregistered = kDefaultMaxUnregisteredConnections;
  std::chrono::milliseconds registration_timeout = kDefaultRegistrationTimeout;
  std::chrono::milliseconds packet_timeout = kDefaultPacketGapTimeout;
  int64_t max_archive_size = kMaxArchiveOffset;
  std::string mount_root = "/mnt/vtx";  // where the drive letters of network resources lie
  // The mounter of network resources; none: the system's under mount_root.
  std::shared_ptr<Mounter> mounter;
  int echo_fd = -1;  // where log events are echoed as lines; below 0: nowhere
  TVtxEventLogger* event_logger = nullptr;  // the system's log, for what the catalog lost
};

class ServerController {
 public:
  static constexpr std::chrono::milliseconds kGeneralTimer{30000};
  // How long stopping the server waits for backup jobs still in preparation.
  static constexpr std::chrono::milliseconds kPreparationWait{30000};

  ServerController(ControllerSetup setup, HostEvents& events);
  ~ServerController();
  ServerController(const ServerController&) = delete;
  ServerController& operator=(const ServerController&) = delete;

  // The start-up notes of the log, then the TCP server. False when the server did not start.
  bool StartUp();
  // Starts or stops the TCP server; true when it reached the wanted state.
  bool SetServerRunning(bool on);
  bool ServerRunning() const { return tcp_.Active(); }
  // For other threads: SetServerRunning at the main thread's next turn; the future is ready
  // once it ran, broken when the main thread took no more calls.
  std::future<void> SetServerRunningLater(bool on);
  // Safe from any thread, as the following ones.
  ServerStatus Status() const;
  // When the TCP server last started; 0 before the first start.
  TDateTime LastStart() const { return last_start_.load(); }
  // Whether the last stop had to stop preparations of backups (the program must restart).
  bool RestartNeeded() const { return restart_needed_.load(); }
  size_t ConnectionThreads() { return tcp_.ConnectionCount(); }
  // The port listened on, or while stopped the one configured.
  uint16_t ListenPort() const;
  const std::string& ListenAddress() const { return setup_.listen_address; }
  // Whether a replication writes to an optical disc or a tape now (here or in another
  // program that holds the marker).
  bool WritingMedium();
  // Ends the main loop as a stop signal does.
  void RequestClose() { events_.RequestStop(); }
  // Runs timers and calls from other threads until a stop signal arrives.
  void RunLoop();
  // Stops the server and writes the closing notes; the catalog object goes with the object.
  void Close();

  TWorkerPeerList& Peers() { return peers_; }
  NotificationBus& Bus() { return bus_; }
  // What the administration channel works on, for the console's API too.
  AdminContext Administration();
  const TWarList& Warnings() const { return warnings_; }
  TTransfCounter& Counter() { return counter_; }
  // The archives that backups, restores and merges have open.
  std::shared_ptr<ArchiveRegistry> ArchivesInUse() { return archives_in_use_; }
  uint16_t Port() const { return tcp_.Port(); }

  // The backup jobs: Start(station, task) for "Archiwizuj teraz" and the scheduler, Cancel.
  BackupJobs& Jobs() { return jobs_; }
  // Starts a backup job; for callers that only start jobs (the scheduler). Raises BTC01 for
  // an empty station.
  std::function<void(const std::string& station, const std::string& task)> BackupStarter() {
    return
        [this](const std::string& station, const std::string& task) { jobs_.Start(station, task); };
  }

 private:
  void LogServer(int32_t level, const std::string& text, int32_t kind = 0);
  void LogUnregistered(const std::string& name, int32_t level, const std::string& text);
  void ReportLost(const std::string& name, const std::string& text, const std::string& why);
  // On the listener's thread, which must not wait for the main thread: the line is kept for
  // the next tick.
  void NoteRefused(const std::string& peer_address);
  // On the main thread: the refusals kept and the counts of lines held back.
  void WriteHeldLines();
  // On the main thread: a log event under a name that is not a registered station.
  void WriteAs(const std::string& name, int32_t level, const std::string& text);
  void ApplySpeedLimit();
  void RemoveUnverifiedArchives();
  bool StartServer();
  void StopServer();
  void WaitForPreparations();
  BackupServices MakeBackupServices();
  void RunScriptEvent(const std::string& event);
  void OpenAdminChannel();
  bool ConnectStoreResources(const std::string& root);
  void StartDueReplicationsNow();

  ControllerSetup setup_;
  HostEvents& events_;
  TWarList warnings_;
  NotificationBus bus_;
  TWorkerPeerList peers_{&bus_};
  ServerObserver observer_;
  CatalogEnvironment env_;
  TVTXDBAbstractionLayer db_;  // the main thread's
  MainThreadQueue queue_;
  TTransfCounter counter_{TTransfCounter::kServerTickMs, TTransfCounter::kServerWindowSeconds};
  RepeatedLogLimiter repeated_logs_;
  std::mutex refused_lock_;
  std::vector<std::string> refused_;  // addresses whose refusal is still to be written
  std::shared_ptr<UnverifiedArchives> unverified_;  // before the jobs that list their archives
  // Before the jobs, which connect resources and hand their archives on to replication.
  std::shared_ptr<Mounter> mounter_;
  NetworkPaths network_;
  ReplicationRuns replications_;
  // The archives backups, restores and merges have open; retention leaves them alone.
  std::shared_ptr<ArchiveRegistry> archives_in_use_;
  std::shared_ptr<ArchiveFollowUp> follow_up_;  // retention after each backup, on its own threads
  BackupJobs jobs_;  // before the listener, whose connection threads use its handlers
  ConnectionServices services_;
  TcpServer tcp_;
  BackupScheduleTargets schedule_targets_{peers_, jobs_};  // what the scheduler needs
  std::unique_ptr<TSchedulerTask> scheduler_;
  RestoreRuns restores_{[this] { return std::make_unique<TVTXDBAbstractionLayer>(env_); }, peers_,
                        archives_in_use_};
  std::unique_ptr<AdminChannel> admin_;  // last: its requests use everything above
  bool closed_ = false;
  bool switching_ = false;  // main thread: a start or stop is under way
  std::atomic<bool> stopping_{false};
  std::atomic<TDateTime> last_start_{0};
  std::atomic<bool> restart_needed_{false};
};

}  // namespace vtx
