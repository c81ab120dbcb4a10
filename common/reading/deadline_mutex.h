// A mutex that a waiter can give up on at a deadline. Built on a condition variable rather than
// on std::timed_mutex, whose steady-clock wait the thread checker of the toolchain cannot follow.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vtx {

class DeadlineMutex {
 public:
  void lock() {
    std::unique_lock guard(state_lock_);
    released_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard guard(state_lock_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock guard(state_lock_);
    if (!released_.wait_until(guard, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(state_lock_);
      held_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex state_lock_;
  std::condition_variable released_;
  bool held_ = false;
};

}  // namespace vtx
