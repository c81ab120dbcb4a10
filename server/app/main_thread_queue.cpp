/*
 * Callers block on the future of a packaged task, which the main thread runs in arrival order or
 * drops at close.
 */
#include "server/app/main_thread_queue.h"

namespace vtx {

bool MainThreadQueue::Synchronize(std::function<void()> call) {
  std::future<void> done;
  {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    calls_.emplace_back(std::move(call));
    done = calls_.back().get_future();
  }
  if (wake_) wake_();
  try {
    done.get();
  } catch (const std::future_error&) {
    return false;  // dropped unrun at close
  }
  return true;
}

void MainThreadQueue::RunPending() {
  while (true) {
    std::packaged_task<void()> call;
    {
      std::lock_guard guard(lock_);
      if (calls_.empty()) return;
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    call();
  }
}

void MainThreadQueue::Close() {
  std::deque<std::packaged_task<void()>> dropped;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    // Swapped out so that the tasks are destroyed after the lock is released; each broken promise
    // ends a wait in Synchronize.
    dropped.swap(calls_);
  }
}

}  // namespace vtx
