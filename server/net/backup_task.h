// The server side of a backup job before the worker starts: TBackupTask prepares one task of
// one station on a thread of its own (its own catalog object, at most four preparing at
// once), and sends the worker the request. BackupJobs owns the job threads, the preparation
// slots, the record of the archives being received and the handlers of the job's packets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/packets/packet_kinds.h"
#include "server/net/archive_pieces.h"
#include "server/net/backup_packets.h"
#include "server/net/backup_services.h"
#include "server/net/connection_context.h"
#include "server/tasks/scheduler.h"

namespace vtx {

class TBackupTask;

// The jobs in their preparation stage (the running-jobs list): at most four at once.
class PreparationSlots {
 public:
  static constexpr size_t kMaxPreparing = 4;

  // Takes a slot when one is free.
  bool TryEnter(TBackupTask* job);
  void Leave(TBackupTask* job);
  size_t Count() const;
  bool Holds(const TBackupTask* job) const;
  // Waits until no job holds a slot; false when some still do after `timeout`.
  bool WaitEmpty(std::chrono::milliseconds timeout);
  // Waits until a slot is free, `timeout` passed or a stop was asked for.
  void WaitForFree(std::chrono::milliseconds timeout, std::stop_token stop);

 private:
  mutable std::mutex lock_;
  std::condition_variable emptied_;
  std::condition_variable_any freed_;
  std::vector<TBackupTask*> jobs_;
};

class TBackupTask {
 public:
  // `reserved_peer`: the id of the station's peer that the starter already passed to state 2
  // for this job (TWorkerPeer::TryReserve); 0 when the job takes the peer itself.
  TBackupTask(BackupServices& services, PreparationSlots& slots, ArchivePieces& pieces,
              std::string station, std::string task, uint64_t reserved_peer = 0);
  // Asks the thread to stop and waits for it.
  ~TBackupTask();
  TBackupTask(const TBackupTask&) = delete;
  TBackupTask& operator=(const TBackupTask&) = delete;

  void Start();
  void RequestStop() { thread_.request_stop(); }
  bool Finished() const { return finished_.load(); }
  // The request went out (or the job ended): nothing is left to cancel here.
  bool Sent() const { return sent_.load(); }
  const std::string& Station() const { return station_; }
  // The task's own name once the task is loaded, the name asked for before.
  std::string TaskName() const;

 private:
  void Execute(std::stop_token stop);
  void Run(TVTXDBAbstractionLayer& db, std::stop_token stop);
  void LoadTask(IStationSettings& stations);
  void TakePeer();
  void ReleaseReservation() noexcept;
  void Prepare(TVTXDBAbstractionLayer& db, std::stop_token stop);
  void WaitForSlot(ICatalogLog& log, std::stop_token stop);
  void CheckCancelled(std::stop_token stop);
  std::string StoreRoot(IServerSettings& settings) const;
  void CheckArchivePath(const std::string& path, const std::string& root) const;
  std::string PrepareStationFolder(IServerSettings& settings, const std::string& root);
  std::vector<uint8_t> EarlierFileList(const std::string& root, std::stop_token stop);
  void SendRequest(const BackupRequest& request);
  void ReleasePeerAfterFailure() noexcept;
  void Report(ICatalogLog* log, const std::exception& failure) noexcept;
  void Log(ICatalogLog& log, int32_t level, const std::string& text, int32_t kind);

  BackupServices& services_;
  PreparationSlots& slots_;
  ArchivePieces& pieces_;
  const std::string station_;
  std::string log_name_;  // the station as the catalog spells it, once selected
  std::string peer_name_;
  std::string worker_version_;
  uint64_t reserved_peer_;  // the job thread's own; 0 once the job has taken the peer
  mutable std::mutex task_lock_;
  std::string task_name_;
  TTask task_;
  std::string cancel_reason_ = "Zadanie anulowane przez użytkownika";
  bool disconnected_ = false;  // the job thread's own: the station left, the job stops
  std::atomic<bool> finished_{false};
  std::atomic<bool> sent_{false};
  std::jthread thread_;
};

// The owner of all backup jobs of the server.
class BackupJobs {
 public:
  explicit BackupJobs(BackupServices services);
  // Stops every job and waits for all of them.
  ~BackupJobs();
  BackupJobs(const BackupJobs&) = delete;
  BackupJobs& operator=(const BackupJobs&) = delete;

  // Starts a job for the station's task (an empty task: the station's default task). An empty
  // station raises "Błąd wewnętrzny BTC01 - Nie podano nazwy komputera do archiwizacji.".
  void Start(const std::string& station, const std::string& task);
  // As Start, for a station whose worker is idle: the worker passes to state 2 before this
  // returns, so that whoever asks next finds it taken. A worker that is not idle gets no job;
  // answers whether the job started.
  bool StartOnIdleWorker(const std::string& station, const std::string& task);

  // The user's cancel, with the caller's own catalog object (both references to it): a job of the
  // station still being prepared (its peer in state 2) is told to stop, after "Trwa anulowanie
  // zadania..." is logged and its task's terms are moved; in every case the worker gets qpiCANCEL.
  void Cancel(IStationSettings& stations, ICatalogLog& log, const std::string& station);

  // Waits up to `timeout` for the jobs holding a preparation slot; those still holding one
  // are told to stop and their stations answered.
  std::vector<std::string> WaitPreparing(std::chrono::milliseconds timeout);

  // The server is stopping: verifications in progress give up.
  void BeginStop() { stopping_.store(true); }
  void EndStop() { stopping_.store(false); }

  size_t Preparing() const { return slots_.Count(); }
  size_t Running();  // job threads not yet ended

  // The handlers of qpiFile, qpiBackupFinished and qpiSHUTTINGDOWN.
  BackupPackets& Packets() { return *packets_; }
  std::map<int32_t, PacketRoute> Routes() { return packets_->Routes(); }
  ArchivePieces& Pieces() { return pieces_; }

 private:
  void ReapFinishedLocked();
  void Launch(const std::string& station, const std::string& task, uint64_t reserved_peer);

  BackupServices services_;
  ArchivePieces pieces_;
  PreparationSlots slots_;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::list<std::unique_ptr<TBackupTask>> jobs_;
  std::unique_ptr<BackupPackets> packets_;
};

// The worker registry and the jobs as the scheduler sees them. A started job holds its
// worker at once, so the next due task of the same station waits for a later pass.
class BackupScheduleTargets : public IScheduleTargets {
 public:
  BackupScheduleTargets(TWorkerPeerList& peers, BackupJobs& jobs) : peers_(peers), jobs_(jobs) {}
  std::optional<uint8_t> WorkerState(const std::string& station) override;
  void StartBackup(const std::string& station, const std::string& task) override;

 private:
  TWorkerPeerList& peers_;
  BackupJobs& jobs_;
};

// The decision of a task's backup kind for this job: full when the task is a full backup or
// a periodic full backup is due.
bool IsFullBackup(const TTask& task, bool periodic_full);

}  // namespace vtx
