// The copy-on-write listener: while a snapshot reads a file, every access to the file that is
// about to happen is held by the kernel (fanotify pre-content notices) until the listener has
// read the original bytes of the range and handed them to the snapshot. It keeps the contract of
// a write filter: one watched file at a time, every notice answered within 3 seconds, a write
// never refused. Reads and writes raise the same notice, so every announced range is treated as
// about to be written.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/reading/reading_errors.h"
#include "platform/fanotify_listener.h"
#include "platform/file_io.h"

namespace vtx {

using SteadyClock = std::chrono::steady_clock;

struct ByteRange {
  int64_t offset = 0;
  int64_t length = 0;
};

// The side of a snapshot that the listener talks to. Both calls come from listener threads and
// must give up at the deadline rather than hold the announced access any longer.
class CopyOnWriteTarget {
 public:
  virtual ~CopyOnWriteTarget() = default;
  // The part of [offset, offset + length) whose original bytes are still wanted (length 0: none);
  // nothing when the answer could not be given before the deadline.
  virtual std::optional<ByteRange> WantedRange(int64_t offset, int64_t length,
                                               SteadyClock::time_point deadline) = 0;
  // The original bytes of a range about to be overwritten, or (status not 0, no data) why they
  // could not be read. False when the target could not take them before the deadline.
  virtual bool CopyOnWrite(int32_t status, int64_t length, bool has_data, const uint8_t* data,
                           int64_t offset, SteadyClock::time_point deadline) = 0;
};

struct VtxFdOptions {
  int listener_count = 16;
  // Every held access is answered by then, also when its listener is stuck.
  std::chrono::milliseconds reply_deadline{2500};
  // Original bytes read for one announced range at most; a larger range fails the snapshot
  // (as a write filter without memory would) instead of exhausting the worker's memory.
  int64_t max_range_bytes = int64_t{512} << 20;
  // Runs on the listener thread before each notice is handled: lets tests stall a listener.
  std::function<void()> before_reply;
};

class TVtxFd {
 public:
  // Opens the notice group and starts the listeners. EVtxFdException with the reason when the
  // kernel or the rights do not allow it.
  explicit TVtxFd(VtxFdOptions options = {});
  ~TVtxFd();
  TVtxFd(const TVtxFd&) = delete;
  TVtxFd& operator=(const TVtxFd&) = delete;

  // Watches one file, open as file_fd (a descriptor opened before this call, so that its own
  // reads raise no notices). EVtxFdException "Niepoprawna nazwa pliku: <name>" for a name that
  // is not absolute, "Internal Error: VtxFd 01" while another file is watched, and the system's
  // reason when the file system or the kernel cannot mark the file.
  void Attach(const std::string& file_name, int file_fd, CopyOnWriteTarget& target);
  // Whether every process that may write the watched file does so through descriptors opened
  // after the attach, whose writes are announced. Descriptors and shared mappings older than
  // the mark write unseen. Also waits for the writes that hold the file's inode lock.
  bool SeesAllWriters();
  // Stops watching; no call reaches the target any more once it returns.
  void Detach();
  bool Attached() const;

  // Raises EVtxFdException when a listener failed or fewer listeners run than were started.
  void CheckHealth() const;
  int RunningListeners() const { return running_.load(); }

 private:
  struct Outstanding {
    SteadyClock::time_point deadline;
    int32_t pid = 0;
  };
  class TargetUse;

  void ListenerLoop(std::stop_token stop);
  void WatchdogLoop(std::stop_token stop);
  void Handle(platform::PreContentEvent& event);
  void Serve(platform::PreContentEvent& event, SteadyClock::time_point deadline);
  void CopyOriginals(CopyOnWriteTarget& target, const platform::PreContentEvent& event,
                     ByteRange wanted, SteadyClock::time_point deadline);
  bool SameFileAsWatched(int event_fd) const;
  void Answer(int event_fd);
  void SetError(const std::string& text);
  void SetTimedOut(int32_t pid);

  VtxFdOptions options_;
  platform::PreContentGroup group_;
  platform::WakeEvent wake_;

  mutable std::mutex error_lock_;
  std::string error_text_;
  std::atomic<int> running_{0};

  // The watched file and its target; calls in flight are counted so that Detach can wait.
  mutable std::mutex target_lock_;
  std::condition_variable target_idle_;
  CopyOnWriteTarget* target_ = nullptr;
  int in_flight_ = 0;
  fs::UniqueFd watched_fd_;
  dev_t watched_device_ = 0;
  ino_t watched_inode_ = 0;

  // Notices not yet answered, by the descriptor the answer names.
  std::mutex outstanding_lock_;
  std::map<int, Outstanding> outstanding_;

  std::atomic<pid_t> probe_thread_{0};
  std::atomic<bool> probe_seen_{false};

  std::vector<std::jthread> listeners_;
  std::jthread watchdog_;
};

// The one listener of a worker, created when the first snapshot needs it and freed after a
// failure, so that the next snapshot starts a fresh one. Used by one job thread at a time.
class VtxFdSlot {
 public:
  explicit VtxFdSlot(VtxFdOptions options = {}) : options_(std::move(options)) {}
  // The running listener, started now when there is none; a failed start raises.
  TVtxFd& Acquire();
  TVtxFd* Current() { return client_.get(); }
  void Reset() { client_.reset(); }

 private:
  VtxFdOptions options_;
  std::unique_ptr<TVtxFd> client_;
};

}  // namespace vtx
