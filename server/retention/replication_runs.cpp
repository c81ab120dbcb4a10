#include "server/retention/replication_runs.h"

#include "server/model/server_schedule.h"

namespace vtx {
namespace {

constexpr int32_t kModeAfterBackup = 1;
constexpr int32_t kModeScheduled = 2;
constexpr int32_t kKinds[] = {kReplicateRemote, kReplicateDisc, kReplicateTape};

}  // namespace

void ReplicationRuns::StopAll() {
  std::list<Run> runs;
  {
    std::lock_guard guard(lock_);
    runs.swap(runs_);
  }
  for (Run& run : runs) run.thread.request_stop();
  runs.clear();  // joins
}

void ReplicationRuns::ReapFinished() {
  runs_.remove_if([](const Run& run) { return run.done; });
}

void ReplicationRuns::Start(int32_t kind, const ReplicatorRequest& request) {
  std::unique_ptr<TReplicatorTask> task = MakeReplicator(kind, env_, request);
  std::lock_guard guard(lock_);
  ReapFinished();
  Run& run = runs_.emplace_back();
  run.task = std::move(task);
  run.thread = std::jthread([this, &run](std::stop_token stop) {
    run.task->Run(stop);
    std::lock_guard done_guard(lock_);
    run.done = true;
    changed_.notify_all();
  });
}

void ReplicationRuns::StartAfterBackup(IServerSettings& settings, const std::string& station,
                                       const std::string& task) {
  for (int32_t kind : kKinds)
    if (settings.GetReplication(SettingsKind(kind)).mode == kModeAfterBackup)
      Start(kind, {{station, task}, false});
}

size_t ReplicationRuns::Cancel(int32_t kind) {
  std::lock_guard guard(lock_);
  size_t count = 0;
  for (Run& run : runs_) {
    if (run.done || run.task->Kind() != kind) continue;
    run.thread.request_stop();
    ++count;
  }
  return count;
}

size_t ReplicationRuns::Running(int32_t kind) {
  std::lock_guard guard(lock_);
  size_t count = 0;
  for (const Run& run : runs_)
    if (!run.done && run.task->Kind() == kind) ++count;
  return count;
}

bool ReplicationRuns::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  const bool idle = changed_.wait_for(guard, timeout, [this] {
    for (const Run& run : runs_)
      if (!run.done) return false;
    return true;
  });
  if (idle) ReapFinished();
  return idle;
}

void StartDueReplications(IServerSettings& settings, ReplicationRuns& runs, TDateTime now) {
  for (int32_t kind : kKinds) {
    ReplicationSettings r = settings.GetReplication(SettingsKind(kind));
    if (r.mode != kModeScheduled || (r.next_term != 0 && r.next_term > now)) continue;
    const bool due = r.next_term != 0;
    r.next_term = ScheduleNextTerm(r.schedule, now, now);
    settings.SetReplication(SettingsKind(kind), r);
    if (due) runs.Start(kind, {});
  }
}

}  // namespace vtx
