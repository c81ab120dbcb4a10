/*
 * Sleeps plainly for a token that can never be stopped, otherwise waits on a condition variable
 * the token can wake.
 */
#include "server/net/interruptible_sleep.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vtx {

bool SleepFor(std::chrono::steady_clock::duration duration, std::stop_token stop) {
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(duration);
    return true;
  }
  std::mutex lock;
  std::condition_variable_any wake;
  std::unique_lock guard(lock);
  // The predicate stays false, so a spurious wake goes back to waiting.
  wake.wait_for(guard, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace vtx
