#include "server/app/main_thread_queue.h"

namespace vtx {

std::future<void> MainThreadQueue::Post(std::function<void()> call) {
  std::packaged_task<void()> task(std::move(call));
  std::future<void> done = task.get_future();
  {
    std::lock_guard guard(lock_);
    if (closed_) return done;  // the task goes unrun: its future is broken
    calls_.push_back(std::move(task));
  }
  if (wake_) wake_();
  return done;
}

bool MainThreadQueue::Synchronize(std::function<void()> call) {
  std::future<void> done = Post(std::move(call));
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
