// The replications the server runs: each on its own thread, started after a backup, by the
// schedule or by hand, and stopped by kind or all at once when the server closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/net/backup_services.h"
#include "server/retention/replicator_task.h"

namespace vtx {

class ReplicationRuns {
 public:
  explicit ReplicationRuns(ReplicatorEnvironment env) : env_(std::move(env)) {}
  // Stops every run and waits for it.
  ~ReplicationRuns() { StopAll(); }
  void StopAll();
  ReplicationRuns(const ReplicationRuns&) = delete;
  ReplicationRuns& operator=(const ReplicationRuns&) = delete;

  // Starts a run of the kind for the station's task (empty: all); raises EReplication for
  // an unknown kind.
  void Start(int32_t kind, const ReplicatorRequest& request);
  // After a backup or the retention that followed it: the kinds switched to "after each
  // backup" for that station's task.
  void StartAfterBackup(IServerSettings& settings, const std::string& station,
                        const std::string& task);
  // Asks every run of the kind to stop; answers how many were running.
  size_t Cancel(int32_t kind);
  size_t Running(int32_t kind);
  // Waits until no run is left, at most `timeout`; true when none is.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  struct Run {
    std::unique_ptr<TReplicatorTask> task;
    bool done = false;
    std::jthread thread;  // last: joined first
  };
  void ReapFinished();  // under lock_

  ReplicatorEnvironment env_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::list<Run> runs_;
};

// The scheduled replications: every kind in mode 2 whose next term has come gets its next
// term stored and a run started; a kind without a next term gets one and waits for it.
void StartDueReplications(IServerSettings& settings, ReplicationRuns& runs, TDateTime now);

}  // namespace vtx
