/*
 * Owns background threads from their start until they are found finished. Each thread raises a
 * flag as its last act, and the list joins and drops flagged threads whenever it is started on,
 * counted or asked to stop. One mutex guards the list.
 */
#include "common/thread_list.h"

#include <chrono>

namespace vtx {

TVTXThread::~TVTXThread() = default;

void TVTXThread::Start() {
  // jthread passes its own stop token to the lambda, and RequestStop signals that same token.
  thread_ = std::jthread([this](std::stop_token stop) {
    try {
      Execute(stop);
    } catch (...) {
      // A background job reports its own failures; nothing may escape a thread.
    }
    finished_.store(true);
  });
}

void TVTXThread::Join() {
  if (thread_.joinable()) thread_.join();
}

TVTXThreadList::~TVTXThreadList() {
  std::lock_guard guard(lock_);
  // All threads are asked before the first is joined, so they wind down side by side rather than
  // one after another.
  for (auto& t : threads_) t->RequestStop();
  for (auto& t : threads_) t->Join();
}

void TVTXThreadList::Start(std::unique_ptr<TVTXThread> thread) {
  // The vector takes ownership below, so the pointer is kept for the start after the lock is
  // released.
  TVTXThread* raw = thread.get();
  {
    std::lock_guard guard(lock_);
    ReapFinishedLocked();
    threads_.push_back(std::move(thread));
  }
  raw->Start();
}

size_t TVTXThreadList::Count() {
  std::lock_guard guard(lock_);
  ReapFinishedLocked();
  return threads_.size();
}

// The caller must hold lock_. The join is short, since a finished thread has only its return left.
void TVTXThreadList::ReapFinishedLocked() {
  std::erase_if(threads_, [](std::unique_ptr<TVTXThread>& t) {
    if (!t->Finished()) return false;
    t->Join();
    return true;
  });
}

size_t TVTXThreadList::CountLocked(const Filter& filter) const {
  size_t n = 0;
  for (const auto& t : threads_)
    if (!filter || filter(*t)) ++n;
  return n;
}

size_t TVTXThreadList::TerminateAll(int timeout_ms, bool kill, const Filter& filter) {
  (void)kill;
  // 300 ms gives 4 rounds; 0 or a negative timeout still gives one, including its 100 ms sleep.
  int rounds = (timeout_ms < 0 ? 0 : timeout_ms / 100) + 1;
  for (int round = 0; round < rounds; ++round) {
    {
      std::lock_guard guard(lock_);
      ReapFinishedLocked();
      if (CountLocked(filter) == 0) return 0;
      // The filter runs under the lock, so it must not call back into this list, or it would
      // deadlock.
      for (auto& t : threads_)
        if (!filter || filter(*t)) t->RequestStop();
    }
    // The lock is not held while sleeping, so threads can finish between rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::lock_guard guard(lock_);
  ReapFinishedLocked();
  return CountLocked(filter);
}

}  // namespace vtx
