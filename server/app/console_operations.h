// Long operations that the console starts on the server (moving the archive store, ...): each
// runs on a thread of its own and keeps what the browser's progress window shows: the overall
// and the part position, the message, the start time and the estimate of what is left. The
// window can ask the operation to stop, or to wait at its next step until it is resumed.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace vtx {

// What the work sees of its operation: it reports its progress here and calls Step() before
// each step, which holds it while the operation is paused.
class OperationProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // As the progress window takes it: a negative overall position keeps the stored one; the
  // message is dropped once a stop was asked for (the window then says that it is ending).
  void Update(const std::string& message, int part, int overall);
  void SetPart(int part);
  // Waits while paused; false when the operation is to stop (the stop also ends the wait).
  bool Step();
  std::stop_token StopToken() const { return stop_; }

 private:
  friend class ConsoleOperations;
  struct State {
    std::string kind;
    std::string title;
    Clock::time_point started;
    std::optional<int> overall;  // none until the work first gives one
    int part = 0;
    std::string message;
    bool paused = false;
    bool cancelling = false;
    bool done = false;
    nlohmann::json result;
    std::string failure;
  };

  mutable std::mutex lock_;
  std::condition_variable_any changed_;
  State state_;
  std::stop_token stop_;
};

class ConsoleOperations {
 public:
  using Clock = OperationProgress::Clock;
  using Work = std::function<nlohmann::json(OperationProgress&)>;
  using Now = std::function<Clock::time_point()>;

  // An operation that ends this quickly never shows a window.
  static constexpr std::chrono::milliseconds kQuietStart{100};
  // How long the window waits for the end after "Przerwij".
  static constexpr std::chrono::milliseconds kCancelGrace{20000};
  static constexpr size_t kKeptFinished = 16;

  explicit ConsoleOperations(Now now = Clock::now) : now_(std::move(now)) {}
  ~ConsoleOperations();  // stops every operation and waits for it
  ConsoleOperations(const ConsoleOperations&) = delete;
  ConsoleOperations& operator=(const ConsoleOperations&) = delete;

  // Starts `work`; what it answers becomes the result, an exception's text the failure.
  // Waits up to kQuietStart for the end: the answer is the status.
  nlohmann::json Start(const std::string& kind, const std::string& title, Work work);
  // Whether an operation of this kind runs now.
  bool Running(const std::string& kind);
  // Held by a request while it decides whether to start an operation and starts it, so that
  // two requests never both find none running.
  std::unique_lock<std::mutex> Deciding() { return std::unique_lock(deciding_); }

  // {"id", "title", "overall", "part", "message", "remaining", "elapsed", "paused",
  // "cancelling", "done", "result"|"failure"}; EVTXBase for an unknown id.
  nlohmann::json Status(int64_t id);
  void Cancel(int64_t id);
  void Pause(int64_t id, bool paused);

 private:
  struct Operation {
    OperationProgress progress;
    std::jthread thread;  // last: joined first
  };
  std::shared_ptr<Operation> Find(int64_t id);
  void ForgetOldFinished();  // under lock_

  Now now_;
  std::mutex deciding_;  // before lock_
  std::mutex lock_;
  int64_t next_id_ = 1;
  std::map<int64_t, std::shared_ptr<Operation>> operations_;
};

}  // namespace vtx
