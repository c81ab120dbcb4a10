/*
 * Both limiters work from times the caller passes in, so neither reads a clock. The first counts a
 * run of closely spaced errors and takes no lock; the second files runs by name and text under its
 * mutex. A finished run leaves its count in counts_, where it waits until TakeCounts hands it
 * over.
 */
#include "server/net/error_rate_limiter.h"

#include <string>
#include <utility>

namespace vtx {

bool ErrorRateLimiter::Count(Clock::time_point now) {
  bool in_run = !last_error_ || now < *last_error_ || now - *last_error_ < kCloseSuccession;
  // A new limiter counts its first error as 1, so the 21st quick one trips it; after a gap the
  // count restarts at 0 and needs 21 more.
  error_count_ = in_run ? error_count_ + 1 : 0;
  last_error_ = now;
  if (error_count_ <= kLimit) return false;
  error_count_ = 0;
  return true;
}

bool RepeatedLogLimiter::Admit(const std::string& name, int32_t level, const std::string& text,
                               Clock::time_point now) {
  std::lock_guard guard(lock_);
  Key key{name, text};
  auto it = runs_.find(key);
  if (it != runs_.end() && Passed(it->second, now)) {
    CloseRun(it->first, it->second);
    runs_.erase(it);
    // Resetting `it` makes this line open a new run, so it is written at once.
    it = runs_.end();
  }
  if (it == runs_.end())
    it = runs_.emplace(std::move(key), Run{.start = now, .level = level}).first;
  Run& run = it->second;
  if (run.written < kWrittenPerWindow) {
    ++run.written;
    return true;
  }
  ++run.held_back;
  return false;
}

std::vector<RepeatedLogLimiter::Line> RepeatedLogLimiter::TakeCounts(Clock::time_point now) {
  std::lock_guard guard(lock_);
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (!Passed(it->second, now)) {
      ++it;
      continue;
    }
    CloseRun(it->first, it->second);
    it = runs_.erase(it);
  }
  return std::exchange(counts_, {});
}

void RepeatedLogLimiter::CloseRun(const Key& key, const Run& run) {
  if (run.held_back == 0) return;
  counts_.push_back(
      Line{.name = key.first,
           .level = run.level,
           .text = key.second + " (powtórzono " + std::to_string(run.held_back) + " razy)"});
}

}  // namespace vtx
