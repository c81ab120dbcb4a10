// The scheduler: one background thread of the server that walks the stations of the catalog one
// per tick, finds the tasks whose term has come and starts a backup job for each of them when
// the station's worker is connected and idle. It logs each scheduled term once and each reason
// for not starting a due task once; it never moves a term itself (the job does that when it
// ends), so a task that could not start stays due. A task still due at the same term after a
// start was not carried out: it is started again after a pause that doubles with each start
// (from kRetryFirstPauseMinutes up to kRetryLongestPauseMinutes), so a job whose preparation keeps
// failing does not fill the log; a moved term starts afresh.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/date_time.h"
#include "base/errors.h"
#include "server/catalog/catalog_layer.h"
#include "server/model/task_model.h"

namespace vtx {

// The worker registry's state of a connected worker that waits for work.
inline constexpr uint8_t kScheduleWorkerIdle = 1;

// Event classes of the scheduler's log entries.
inline constexpr int32_t kLogKindScheduling = 1100;
inline constexpr int32_t kLogKindJobPreparation = 1200;

// One minute in days, as the schedule compares terms.
inline constexpr TDateTime kScheduleMinute = 0.00069444444;

// Pauses between starts of one task whose term has not moved, in scheduling minutes.
inline constexpr int kRetryFirstPauseMinutes = 1;
inline constexpr int kRetryLongestPauseMinutes = 60;

// Pauses of the scheduler thread.
inline constexpr std::chrono::milliseconds kSchedulerTickPause{200};
inline constexpr std::chrono::milliseconds kSchedulerPassPause{10000};

// What the scheduler needs from the rest of the server: the worker registry and the jobs.
class IScheduleTargets {
 public:
  virtual ~IScheduleTargets() = default;
  // The registry state of the station's connected worker (1 idle, 2 preparing, 3 backing up,
  // 4 upgrading, 5 inactive); nothing when no worker of the station is connected.
  virtual std::optional<uint8_t> WorkerState(const std::string& station) = 0;
  // Starts the server-side backup job of the station's task. The worker is taken before this
  // returns, so that the station's next due task of the same pass finds it busy and waits.
  virtual void StartBackup(const std::string& station, const std::string& task) = 0;
};

// Opens a catalog access object with its own connection. The scheduler opens two.
using SchedulerCatalogFactory = std::function<std::unique_ptr<TVTXDBAbstractionLayer>()>;
using SchedulerClock = std::function<TDateTime()>;

// A reason why a due task did not start.
class ESchedulerTask : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};

// The hash that keys a logged failure: h = (h rotated left by 2) XOR byte, over the text's
// bytes, from 0.
uint32_t SchedulerMessageHash(std::string_view text);

// The key of one scheduled term: station, task, NextTerm as "YYYYMMDDHHNNSSZZZ" and the
// number of skipped terms, joined.
std::string ScheduledTermKey(std::string_view station, std::string_view task, TDateTime next_term,
                             int32_t count);

// The numeric parameter of a term entry: the low 32 bits of round(NextTerm × 1000000) + count.
int32_t ScheduledTermParameter(TDateTime next_term, int32_t count);

// The scheduler's work without its thread: one tick visits one station. All catalog access of
// one object happens on the thread that calls Tick (the catalog objects bind to it); the
// caller serialises Tick and SetEnabled.
class SchedulerCore {
 public:
  // Opens both catalog objects at once, so that a catalog that cannot be opened fails here.
  SchedulerCore(IScheduleTargets& targets, const SchedulerCatalogFactory& open_catalog,
                SchedulerClock clock);

  // Switches the scheduling on or off and forgets every logged key, so that pending term
  // entries and failures are written again, and every pause after a failed start.
  void SetEnabled(bool on);
  bool Enabled() const { return enabled_; }

  // Visits the next station while enabled; answers the pause before the next tick (longer
  // after the last station of a pass). A failure outside the handling of one task is logged
  // once under the server's own name and the scheduling goes on with the next tick.
  std::chrono::milliseconds Tick(std::stop_token stop = {});

 private:
  void VisitNextStation(std::stop_token stop, std::chrono::milliseconds& pause);
  std::optional<std::string> StationAfter(const std::optional<std::string>& name);
  void VisitStation(const std::string& station, std::stop_token stop);
  void HandleTask(const std::string& station, const TTask& task, TDateTime now);
  bool StartsNow(const TTask& task, TDateTime now) const;
  bool HeldBack(const std::string& station, const TTask& task, TDateTime now);
  void NoteStart(const std::string& station, const TTask& task, TDateTime now);
  void LogTermOnce(const std::string& station, const TTask& task, int32_t count);
  void LogFailureOnce(const std::string& station, const TTask& task, std::string_view reason);
  bool KeyLogged(const std::string& key) const;
  void AddKey(const std::string& key);
  void ReportTickFailure(std::string_view reason);

  IScheduleTargets& targets_;
  SchedulerClock clock_;
  std::unique_ptr<TVTXDBAbstractionLayer> cursor_;  // walks CON
  std::unique_ptr<TVTXDBAbstractionLayer> reader_;  // selects one station, reads, logs
  std::set<std::string> logged_keys_;               // upper case: keys compare without case
  // Starts of a term that has not moved yet, by station and task in upper case.
  struct StartAttempts {
    TDateTime term = 0;
    int starts = 0;
    TDateTime retry_at = 0;
  };
  std::map<std::string, StartAttempts> attempts_;
  bool enabled_ = false;
  bool restart_ = true;
  std::optional<std::string> current_;  // the station the next tick visits
};

// The scheduler thread. Disabled after creation; the controller enables it once the TCP server
// runs and disables it before the server stops.
class TSchedulerTask {
 public:
  TSchedulerTask(
      IScheduleTargets& targets, const SchedulerCatalogFactory& open_catalog,
      SchedulerClock clock = [] { return Now(); });
  ~TSchedulerTask();
  TSchedulerTask(const TSchedulerTask&) = delete;
  TSchedulerTask& operator=(const TSchedulerTask&) = delete;

  // Waits for a tick in progress, switches, forgets the logged keys and wakes the thread.
  void SetEnabled(bool on);
  bool Enabled();

 private:
  void Run(std::stop_token stop);

  std::mutex lock_;  // held for one tick
  std::condition_variable_any wake_up_;
  bool woken_ = false;  // the remaining sleep was cut to 0
  SchedulerCore core_;
  std::jthread thread_;  // last: stops and joins before the members it uses go
};

}  // namespace vtx
