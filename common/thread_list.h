// Registries of running background threads with a cooperative stop-all. A thread is asked to
// stop and checks its stop token at every step; a thread that will not stop is reported,
// never killed in the middle of a write.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

namespace vtx {

class TVTXThreadList;

class TVTXThread {
 public:
  TVTXThread() = default;
  virtual ~TVTXThread();
  TVTXThread(const TVTXThread&) = delete;
  TVTXThread& operator=(const TVTXThread&) = delete;

  // The kind of thread, used by the stop-all filter ("replication of discs" and the like).
  virtual std::string_view Kind() const = 0;

  void RequestStop() { thread_.request_stop(); }
  bool Finished() const { return finished_.load(); }
  void Join();

 protected:
  virtual void Execute(std::stop_token stop) = 0;

 private:
  friend class TVTXThreadList;
  void Start();

  std::jthread thread_;
  std::atomic<bool> finished_{false};
};

class TVTXThreadList {
 public:
  using Filter = std::function<bool(const TVTXThread&)>;

  TVTXThreadList() = default;
  ~TVTXThreadList();
  TVTXThreadList(const TVTXThreadList&) = delete;
  TVTXThreadList& operator=(const TVTXThreadList&) = delete;

  // Takes the thread into the registry and starts it; it leaves the registry when it ends.
  void Start(std::unique_ptr<TVTXThread> thread);

  // Threads still running.
  size_t Count();

  // Asks the threads (those the filter accepts, or all) to stop, in rounds of 100 ms, for at
  // most (timeout_ms / 100) + 1 rounds; answers how many of them still run. The kill flag
  // only names the caller's intent: the answer is what it would have had to kill.
  size_t TerminateAll(int timeout_ms, bool kill, const Filter& filter = {});

 private:
  void ReapFinishedLocked();
  size_t CountLocked(const Filter& filter) const;

  std::mutex lock_;
  std::vector<std::unique_ptr<TVTXThread>> threads_;
};

}  // namespace vtx
