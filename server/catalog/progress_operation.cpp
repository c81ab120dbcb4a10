/*
 * Keeps the state of one long operation under a single mutex and runs the work that reports into
 * it on a thread. The worker stores position, message and lines, while readers take a consistent
 * copy through Snapshot. One condition variable serves two waits, a paused worker and a caller
 * waiting for the end, so resuming, cancelling and finishing each notify all waiters after
 * changing their flag. ProgressJob starts the clock, runs the work, keeps what it throws and then
 * marks the operation finished.
 */
#include "server/catalog/progress_operation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vtx {
namespace {

// 86399 seconds, the longest time that still prints with two-digit hours below 24.
constexpr int64_t kLongestEstimate = 23 * 3600 + 59 * 60 + 59;

std::string ClockText(int64_t seconds) {
  seconds = std::clamp<int64_t>(seconds, 0, kLongestEstimate);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return text;
}

}  // namespace

// The clock must be initialised before the start time, which calls it; the declaration order of
// the fields guarantees this.
ProgressOperation::ProgressOperation(std::string caption, Clock clock)
    : clock_(std::move(clock)), started_(clock_()), caption_(std::move(caption)) {}

// Expects lock_ to be held. Scales the elapsed time by the share still to do: 60 s at position 25
// gives 60 * 75 / 25 = 180 s, "00:03:00". Zero is answered first because the formula divides by
// the position; a position above 100 gives a negative time, which ClockText raises to 0.
std::string ProgressOperation::EstimateLocked(double position) const {
  if (position <= 0) return std::string(kEstimateAtZero);
  const double elapsed = std::chrono::duration<double>(clock_() - started_).count();
  return ClockText(std::llround(elapsed * (100 - position) / position));
}

void ProgressOperation::Update(std::string_view message, int part, double overall) {
  {
    std::lock_guard guard(lock_);
    if (overall >= 0) {
      // The estimate uses the rounded position, so 0.4 counts as 0 and shows kEstimateAtZero.
      overall_ = std::round(overall);
      estimate_ = EstimateLocked(overall_);
    }
    part_ = part;
    if (!cancel_) message_ = message;
  }
  // Called after the inner block has released lock_, since ProgressPoint takes the same
  // non-recursive mutex.
  ProgressPoint();
}

void ProgressOperation::SetMessage(std::string_view message) {
  std::lock_guard guard(lock_);
  message_ = message;
}

void ProgressOperation::AddLine(std::string_view line) {
  std::lock_guard guard(lock_);
  lines_.emplace_back(line);
}

bool ProgressOperation::CancelRequested() const {
  std::lock_guard guard(lock_);
  return cancel_;
}

void ProgressOperation::ProgressPoint() {
  std::unique_lock guard(lock_);
  // The cancel flag is part of the condition so that a paused worker can wake and end. Testing the
  // flags under the lock also covers a Resume that came before the wait.
  changed_.wait(guard, [this] { return !paused_ || cancel_; });
}

void ProgressOperation::Finish() {
  {
    std::lock_guard guard(lock_);
    finished_ = true;
  }
  changed_.notify_all();
}

void ProgressOperation::Start() {
  std::lock_guard guard(lock_);
  started_ = clock_();
}

void ProgressOperation::RequestCancel() {
  {
    std::lock_guard guard(lock_);
    cancel_ = true;
    message_ = kProgressCancelling;
  }
  changed_.notify_all();
}

void ProgressOperation::Pause() {
  std::lock_guard guard(lock_);
  paused_ = true;
}

void ProgressOperation::Resume() {
  {
    std::lock_guard guard(lock_);
    paused_ = false;
  }
  changed_.notify_all();
}

void ProgressOperation::FollowThread(bool auto_close) {
  std::lock_guard guard(lock_);
  following_ = true;
  auto_close_ = auto_close;
  overall_ = 0;
}

bool ProgressOperation::AutoClose() const {
  std::lock_guard guard(lock_);
  return auto_close_;
}

void ProgressOperation::Tick() {
  std::lock_guard guard(lock_);
  if (paused_) return;
  // Wraps after the last mark: with four marks, index 3 goes back to 0.
  alive_ = (alive_ + 1) % kAliveMarks.size();
  if (following_ && !cancel_) overall_ = std::min(overall_ + 1, 100.0);
}

void ProgressOperation::StepBack() {
  std::lock_guard guard(lock_);
  overall_ = std::max(overall_ - 1, 0.0);
}

bool ProgressOperation::WaitFinished(std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  // Returns the flag's value at the end of the wait, so a zero timeout is a plain poll.
  return changed_.wait_for(guard, timeout, [this] { return finished_; });
}

ProgressSnapshot ProgressOperation::Snapshot() const {
  std::lock_guard guard(lock_);
  ProgressSnapshot s;
  s.caption = caption_;
  s.message = message_;
  // The cast drops no fraction: Update stores rounded values and the other writers set 0 or move
  // by whole steps.
  s.overall = static_cast<int>(std::clamp(overall_, 0.0, 100.0));
  s.part = std::clamp(part_, 0, 100);
  s.part_visible = part_ >= 1 && part_ <= 99;
  s.estimate = estimate_;
  s.alive_mark = kAliveMarks[alive_];
  s.cancel_requested = cancel_;
  s.paused = paused_;
  s.finished = finished_;
  s.line_count = lines_.size();
  return s;
}

std::vector<std::string> ProgressOperation::Lines(size_t from) const {
  std::lock_guard guard(lock_);
  // A start at or past the end gives an empty list instead of an iterator beyond the vector.
  if (from >= lines_.size()) return {};
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

std::string ProgressOperation::Text() const {
  std::lock_guard guard(lock_);
  std::string text;
  for (const std::string& line : lines_) text += line + "\n";
  return text;
}

// ---- ProgressJob ------------------------------------------------------------------------

ProgressJob::ProgressJob(std::shared_ptr<ProgressOperation> operation, Work work)
    : operation_(std::move(operation)) {
  operation_->Start();
  // The lambda holds `this`, so the job must stay where it is. It may run before this assignment
  // completes, but uses only fields already initialised. thread_ is declared last and is therefore
  // joined before the fields it uses are destroyed.
  thread_ = std::jthread([this, work = std::move(work)](std::stop_token stop) {
    try {
      work(*operation_, stop);
    } catch (...) {
      std::lock_guard guard(lock_);
      error_ = std::current_exception();
    }
    // Comes after the exception is stored, so whoever sees the operation finished can already read
    // Error.
    operation_->Finish();
  });
}

// The cancel also frees work held by a pause; without it the join in the destructor of thread_
// could wait forever. Work that ignores both requests blocks here until it returns.
ProgressJob::~ProgressJob() {
  operation_->RequestCancel();
  thread_.request_stop();
}

bool ProgressJob::Finished() const {
  return operation_->Snapshot().finished;
}

bool ProgressJob::Cancel(std::chrono::milliseconds grace) {
  operation_->RequestCancel();
  thread_.request_stop();
  constexpr std::chrono::milliseconds kStep{100};
  // The last wait is shortened to fit: a grace of 250 ms waits 100, 100 and 50, with a step back
  // after each.
  for (std::chrono::milliseconds waited{0}; waited < grace; waited += kStep) {
    if (operation_->WaitFinished(std::min(kStep, grace - waited))) return true;
    operation_->StepBack();
  }
  return operation_->WaitFinished(std::chrono::milliseconds(0));
}

std::exception_ptr ProgressJob::Error() const {
  std::lock_guard guard(lock_);
  return error_;
}

}  // namespace vtx
