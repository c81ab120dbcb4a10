// Stops a connection that produces errors in quick succession: a worker that keeps sending
// what the server cannot handle would otherwise fill the event log.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vtx {

class ErrorRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kCloseSuccession{250};
  static constexpr int32_t kLimit = 20;

  // Counts one error at `now`. An error less than 250 ms after the one before adds to the
  // run, a later one starts it anew; the very first error of a connection always counts.
  // Answers true when the run exceeded the limit (the run then starts anew).
  bool Count(Clock::time_point now);
  int32_t ErrorCount() const { return error_count_; }

 private:
  int32_t error_count_ = 0;
  std::optional<Clock::time_point> last_error_;
};

// Keeps one line about one address from flooding the event log when many connections fail
// the same way at once: the first few lines of a kind within a window are written, the rest
// are only counted, and the count is written once the window has passed. Shared by all
// connection threads.
class RepeatedLogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{10};
  static constexpr int32_t kWrittenPerWindow = 5;

  struct Line {
    std::string name;
    int32_t level = 0;
    std::string text;
  };

  // True when the line about `name` is to be written now; false when it is only counted.
  bool Admit(const std::string& name, int32_t level, const std::string& text,
             Clock::time_point now);
  // The count lines of the windows that have passed by `now`, each its text followed by
  // " (powtórzono N razy)"; windows that held nothing back leave no line.
  std::vector<Line> TakeCounts(Clock::time_point now);

 private:
  struct Run {
    Clock::time_point start;
    int32_t level = 0;
    int32_t written = 0;
    int64_t held_back = 0;
  };
  using Key = std::pair<std::string, std::string>;  // name, text

  static bool Passed(const Run& run, Clock::time_point now) { return now - run.start >= kWindow; }
  // Moves the count of a passed window to the lines waiting to be taken.
  void CloseRun(const Key& key, const Run& run);

  std::mutex lock_;
  std::map<Key, Run> runs_;
  std::vector<Line> counts_;
};

}  // namespace vtx
