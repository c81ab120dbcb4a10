// A long operation that a worker thread runs while the console shows its progress: two
// percentages, a text, an estimate of the time left, a list of information lines (the start-up
// of the catalog writes its phases there), a cancel request with its grace time and a pause
// that takes effect at the operation's next progress point. The worker thread only stores
// values; the console reads a snapshot on its own timers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vtx {

inline constexpr std::string_view kProgressCaption = "Operacja w toku...";
inline constexpr std::string_view kProgressCancelling = "Trwa kończenie operacji...";
inline constexpr std::string_view kEstimateUnknown = "- - : - - : - - ";
inline constexpr std::string_view kEstimateAtZero = "23:59:59";
inline constexpr std::string_view kAliveMarks = "|/-\\";
inline constexpr std::chrono::milliseconds kCancelGrace{20000};

struct ProgressSnapshot {
  std::string caption;
  std::string message;
  int overall = 0;            // 0 … 100
  int part = 0;               // 0 … 100
  bool part_visible = false;  // the second bar shows only between 1 and 99
  std::string estimate;       // "HH:MM:SS", or kEstimateUnknown
  char alive_mark = '|';
  bool cancel_requested = false;
  bool paused = false;
  bool finished = false;
  size_t line_count = 0;
};

class ProgressOperation {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ProgressOperation(std::string caption = std::string(kProgressCaption),
                             Clock clock = &std::chrono::steady_clock::now);
  ProgressOperation(const ProgressOperation&) = delete;
  ProgressOperation& operator=(const ProgressOperation&) = delete;

  // ---- The operation's side ----
  // Stores the overall position (when not negative, rounded) and the estimate from it, then
  // the part position and the message; the message is ignored once a cancel was requested.
  // Also a progress point.
  void Update(std::string_view message, int part, double overall);
  void SetMessage(std::string_view message);
  // Appends a line of the information text.
  void AddLine(std::string_view line);
  bool CancelRequested() const;
  // Waits here while the console holds the operation paused; returns at once otherwise or
  // when a cancel was requested.
  void ProgressPoint();
  // The operation has ended (normally or not).
  void Finish();

  // ---- The console's side ----
  // Counts the elapsed time for the estimate from now.
  void Start();
  void RequestCancel();
  void Pause();
  void Resume();
  // Makes the overall bar advance by itself on every tick while the thread runs.
  void FollowThread(bool auto_close);
  bool AutoClose() const;
  // The 200 ms timer: the alive mark turns and, while following the thread, the overall bar
  // advances by one unless cancelled or paused.
  void Tick();
  // One step back of the overall bar while the console waits for a cancelled operation.
  void StepBack();
  bool WaitFinished(std::chrono::milliseconds timeout) const;

  ProgressSnapshot Snapshot() const;
  std::vector<std::string> Lines(size_t from = 0) const;
  std::string Text() const;  // the lines joined with "\n"

 private:
  std::string EstimateLocked(double position) const;

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  Clock clock_;
  std::chrono::steady_clock::time_point started_;
  std::string caption_;
  std::string message_;
  double overall_ = 0;
  int part_ = 0;
  std::string estimate_{kEstimateUnknown};
  size_t alive_ = 0;
  bool following_ = false;
  bool auto_close_ = false;
  bool cancel_ = false;
  bool paused_ = false;
  bool finished_ = false;
  std::vector<std::string> lines_;
};

// Runs an operation on its own thread. The thread ends the operation (Finish) whatever way
// the work ends; an exception the work raises is kept for the caller.
class ProgressJob {
 public:
  using Work = std::function<void(ProgressOperation&, std::stop_token)>;

  ProgressJob(std::shared_ptr<ProgressOperation> operation, Work work);
  // Asks the thread to stop and waits for it: the work checks its stop token at every step.
  ~ProgressJob();
  ProgressJob(const ProgressJob&) = delete;
  ProgressJob& operator=(const ProgressJob&) = delete;

  ProgressOperation& Operation() { return *operation_; }
  bool Finished() const;
  // "Przerwij": requests the cancel and waits for the thread in steps of 100 ms, moving the
  // bar one step back per step, for at most `grace`. True when the thread ended in time; a
  // thread that did not is left to end at its next step and is joined with the job.
  bool Cancel(std::chrono::milliseconds grace = kCancelGrace);
  // The exception the work raised, once it finished.
  std::exception_ptr Error() const;

 private:
  std::shared_ptr<ProgressOperation> operation_;
  mutable std::mutex lock_;
  std::exception_ptr error_;
  std::jthread thread_;
};

}  // namespace vtx
