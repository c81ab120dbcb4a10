#include "server/tasks/scheduler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <utility>

#include "base/strings.h"
#include "base/text_format.h"
#include "server/model/task_terms.h"

namespace vtx {

namespace {

constexpr std::string_view kTermEntryPattern = "Planowanie zadania (SC:%D)...";
constexpr std::string_view kNotConnectedPattern = "Stacja robocza \"%S\" nie jest połączona.";
constexpr std::string_view kMissedExactTimeText =
    "Stacja robocza nie była dostępna w zaplanowanym czasie lub wystąpił błąd podczas "
    "wykonywania zadania.";
constexpr std::string_view kTaskFailurePrefix =
    "Przeprowadzenie archiwizacji nie było możliwe. Powód: ";
constexpr std::string_view kCriticalPrefix = "Błąd krytyczny programatora zadań. Powód: ";
// Enough doublings to pass the longest pause, few enough not to overflow the shift.
constexpr int kRetryPauseDoublingsCap = 16;

std::string AttemptsKey(const std::string& station, const TTask& task) {
  return UpperCase(station) + '\n' + UpperCase(task.TaskName);
}

}  // namespace

uint32_t SchedulerMessageHash(std::string_view text) {
  uint32_t h = 0;
  for (unsigned char byte : text) h = std::rotl(h, 2) ^ byte;
  return h;
}

std::string ScheduledTermKey(std::string_view station, std::string_view task, TDateTime next_term,
                             int32_t count) {
  const DateTimeParts p = DecodeDateTime(next_term);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d%03d", p.year, p.month, p.day, p.hour,
                p.minute, p.second, p.ms);
  return std::string(station) + std::string(task) + stamp + std::to_string(count);
}

int32_t ScheduledTermParameter(TDateTime next_term, int32_t count) {
  const auto scaled = static_cast<uint64_t>(std::llround(next_term * 1000000.0));
  const uint64_t sum = scaled + static_cast<uint64_t>(int64_t{count});
  return static_cast<int32_t>(static_cast<uint32_t>(sum));
}

// ---- SchedulerCore ----------------------------------------------------------------------

SchedulerCore::SchedulerCore(IScheduleTargets& targets, const SchedulerCatalogFactory& open_catalog,
                             SchedulerClock clock)
    : targets_(targets),
      clock_(std::move(clock)),
      cursor_(open_catalog()),
      reader_(open_catalog()) {}

void SchedulerCore::SetEnabled(bool on) {
  enabled_ = on;
  logged_keys_.clear();
  attempts_.clear();
}

std::chrono::milliseconds SchedulerCore::Tick(std::stop_token stop) {
  std::chrono::milliseconds pause = kSchedulerTickPause;
  if (!enabled_) return pause;
  try {
    VisitNextStation(stop, pause);
  } catch (const std::exception& e) {
    // A catalog that is busy for a moment must not stop the schedule for good: the failure is
    // reported and the next tick simply tries again.
    ReportTickFailure(e.what());
  }
  return pause;
}

void SchedulerCore::VisitNextStation(std::stop_token stop, std::chrono::milliseconds& pause) {
  if (restart_) {
    current_ = StationAfter(std::nullopt);
    if (!current_) return;  // no stations at all
    restart_ = false;
  }
  if (current_) {
    // The cursor moves on before the visit, so that a station whose visit keeps failing cannot
    // hold up the stations after it.
    const std::string station = *current_;
    current_ = StationAfter(station);
    VisitStation(station, stop);
  }
  if (!current_) {
    restart_ = true;
    pause = kSchedulerPassPause;
  }
}

// The cursor is the name of the station it stands on, and every step reads the table afresh, so
// stations added or removed during a pass are seen at once and a removed station is simply
// passed by.
std::optional<std::string> SchedulerCore::StationAfter(const std::optional<std::string>& name) {
  return cursor_->StationAfter(name);
}

void SchedulerCore::VisitStation(const std::string& station, std::stop_token stop) {
  if (!reader_->SelectStation(station)) return;  // removed, or its name is not unique
  // Templates are stored like stations but are never scheduled.
  if (IsTemplateName(station) || !reader_->Displayed()) return;
  const bool active = reader_->Active();
  const TTaskList tasks = reader_->LoadTasks();
  // Each station is compared with the time of its own visit: one pass over many stations can
  // take minutes, and a time taken at the start of the pass would make the stations at its end
  // miss the one-minute window of their exact-time tasks.
  const TDateTime now = clock_();
  for (const TTask& task : tasks) {
    if (stop.stop_requested()) return;
    try {
      HandleTask(station, task, now);
    } catch (const std::exception& e) {
      if (active) LogFailureOnce(station, task, e.what());
    }
  }
}

void SchedulerCore::HandleTask(const std::string& station, const TTask& task, TDateTime now) {
  const bool due = task.ScheduleType != stOnDemand && !(now < task.NextTerm);
  if (!due) return;
  int32_t count = 0;
  NextTermFrom(task.ScheduleType, task.ScheduleData, &count, now, task.NextTerm);
  LogTermOnce(station, task, count);

  const std::optional<uint8_t> state = targets_.WorkerState(station);
  if (!state) throw ESchedulerTask(FormatText(kNotConnectedPattern, {station}));
  // A busy worker gets nothing now; the task stays due and is looked at on the next pass.
  if (*state != kScheduleWorkerIdle) return;
  if (!StartsNow(task, now)) throw ESchedulerTask(std::string(kMissedExactTimeText));
  if (HeldBack(station, task, now)) return;
  targets_.StartBackup(station, task.TaskName);
  NoteStart(station, task, now);
}

// A job that was started and left the term where it was has failed; the task waits for its
// pause before the next start.
bool SchedulerCore::HeldBack(const std::string& station, const TTask& task, TDateTime now) {
  const auto it = attempts_.find(AttemptsKey(station, task));
  if (it == attempts_.end()) return false;
  if (it->second.term != task.NextTerm) {
    attempts_.erase(it);
    return false;
  }
  // A clock set back does not stretch the pause beyond its longest.
  const TDateTime left = it->second.retry_at - now;
  return left > 0 && left <= kRetryLongestPauseMinutes * kScheduleMinute;
}

void SchedulerCore::NoteStart(const std::string& station, const TTask& task, TDateTime now) {
  StartAttempts& attempts = attempts_[AttemptsKey(station, task)];
  if (attempts.term != task.NextTerm) attempts = {task.NextTerm, 0, 0};
  const int doublings = std::min(attempts.starts, kRetryPauseDoublingsCap);
  const int minutes = std::min(kRetryFirstPauseMinutes << doublings, kRetryLongestPauseMinutes);
  ++attempts.starts;
  attempts.retry_at = now + minutes * kScheduleMinute;
}

// An exact-time task starts only within one minute after a term of its series.
bool SchedulerCore::StartsNow(const TTask& task, TDateTime now) const {
  if (!ExactTimeOnly(task.NextTerm)) return true;
  if (now - task.NextTerm < kScheduleMinute) return true;
  const TDateTime window_end = NextTermFrom(task.ScheduleType, task.ScheduleData, nullptr,
                                            now - kScheduleMinute, task.NextTerm) +
                               kScheduleMinute;
  return std::abs(now - window_end) < kScheduleMinute;
}

void SchedulerCore::LogTermOnce(const std::string& station, const TTask& task, int32_t count) {
  const std::string key = ScheduledTermKey(station, task.TaskName, task.NextTerm, count);
  if (KeyLogged(key)) return;
  reader_->Log(station, kLevelInformation, FormatText(kTermEntryPattern, {count}), task.TaskName,
               ScheduledTermParameter(task.NextTerm, count), kLogKindScheduling);
  AddKey(key);
}

void SchedulerCore::LogFailureOnce(const std::string& station, const TTask& task,
                                   std::string_view reason) {
  const std::string key = station + std::to_string(SchedulerMessageHash(reason));
  if (KeyLogged(key)) return;
  reader_->Log(station, kLevelWarning, std::string(kTaskFailurePrefix) + std::string(reason),
               task.TaskName, 0, kLogKindJobPreparation);
  AddKey(key);
}

bool SchedulerCore::KeyLogged(const std::string& key) const {
  return logged_keys_.contains(UpperCase(key));
}

void SchedulerCore::AddKey(const std::string& key) {
  logged_keys_.insert(UpperCase(key));
}

void SchedulerCore::ReportTickFailure(std::string_view reason) {
  // Keyed like a station's failure, so a lasting fault is written once, not every 200 ms.
  const std::string key = std::string(kLogServer) + std::to_string(SchedulerMessageHash(reason));
  if (KeyLogged(key)) return;
  try {
    reader_->LogAs(kLogServer, kLevelError, {}, 0, 0,
                   std::string(kCriticalPrefix) + std::string(reason));
    AddKey(key);
  } catch (const std::exception& e) {
    // The catalog cannot take the report either; standard error reaches the service's journal.
    std::fprintf(stderr, "%s%.*s (%s)\n", std::string(kCriticalPrefix).c_str(),
                 static_cast<int>(reason.size()), reason.data(), e.what());
  }
}

// ---- TSchedulerTask ----------------------------------------------------------------------

TSchedulerTask::TSchedulerTask(IScheduleTargets& targets,
                               const SchedulerCatalogFactory& open_catalog, SchedulerClock clock)
    : core_(targets, open_catalog, std::move(clock)),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

TSchedulerTask::~TSchedulerTask() {
  {
    std::lock_guard guard(lock_);
    core_.SetEnabled(false);
  }
  thread_.request_stop();
  thread_.join();
}

void TSchedulerTask::SetEnabled(bool on) {
  {
    std::lock_guard guard(lock_);
    core_.SetEnabled(on);
    woken_ = true;
  }
  wake_up_.notify_all();
}

bool TSchedulerTask::Enabled() {
  std::lock_guard guard(lock_);
  return core_.Enabled();
}

void TSchedulerTask::Run(std::stop_token stop) {
  std::unique_lock lock(lock_);
  while (!stop.stop_requested()) {
    woken_ = false;
    const std::chrono::milliseconds pause = core_.Tick(stop);
    wake_up_.wait_for(lock, stop, pause, [this] { return woken_; });
  }
}

}  // namespace vtx
