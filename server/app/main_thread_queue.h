// Calls that other threads hand to the main thread and wait for: the main thread owns the
// server's own catalog object, and everything written through it runs there.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <mutex>

namespace vtx {

class MainThreadQueue {
 public:
  // `wake` makes the main thread's wait return (it runs on the calling thread).
  explicit MainThreadQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Runs the call on the main thread and waits for it; its failure is raised here. False when
  // the main thread takes no more calls (the call did not run).
  bool Synchronize(std::function<void()> call);
  // Hands the call to the main thread without waiting; the future is ready once it ran (its
  // failure raised by get), or broken (std::future_error) when the call was dropped unrun.
  std::future<void> Post(std::function<void()> call);
  // On the main thread: runs the calls that wait.
  void RunPending();
  // On the main thread: takes no more calls; those waiting are told so.
  void Close();

 private:
  std::function<void()> wake_;
  std::mutex lock_;
  std::deque<std::packaged_task<void()>> calls_;
  bool closed_ = false;
};

}  // namespace vtx
