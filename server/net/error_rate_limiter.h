// Stops a connection that produces errors in quick succession: a worker that keeps sending
// what the server cannot handle would otherwise fill the event log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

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

}  // namespace vtx
