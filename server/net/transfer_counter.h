// The server-wide count of bytes received from all workers, averaged over a window of a few
// seconds, with the read-speed limit: reading threads are slowed down (never data dropped)
// while the averaged rate stays above the limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace vtx {

class TTransfCounter {
 public:
  using RateCallback = std::function<void(int64_t rate)>;

  static constexpr int kServerTickMs = 250;
  static constexpr int kServerWindowSeconds = 10;
  static constexpr int kMaxSlots = 100;
  static constexpr int kMaxDelayMs = 5000;

  // slotCount = window × (1000 / tick); outside 1 … 100 raises ETransfCounter.
  TTransfCounter(int tick_ms, int window_seconds);

  // Called from every connection thread for every packet read; sleeps (until the stop
  // request at the latest) while the averaged rate exceeds the limit.
  void Add(int64_t bytes, std::stop_token stop = {});
  // How long Add would sleep now, in milliseconds.
  int DelayMs() const;

  // The timer's step: moves the bytes of the last tick into the next slot and recomputes the
  // rate; notifies the callback with the rate, or with the limit while the rate exceeds it.
  void Tick();
  void Reset();

  // Megabits per second; 0 removes the limit.
  void SetLimitMegabits(int64_t megabits);
  int64_t Limit() const { return limit_.load(); }
  int64_t Rate() const { return rate_.load(); }
  int TickMs() const { return tick_ms_; }
  void SetOnRate(RateCallback callback);

 private:
  const int tick_ms_;
  const int window_seconds_;
  const int slot_count_;
  std::atomic<int64_t> accumulator_{0};
  std::atomic<int64_t> rate_{0};
  std::atomic<int64_t> limit_{0};
  std::mutex tick_lock_;  // slots, current slot and the callback
  std::vector<int64_t> slots_;
  int current_slot_ = 0;
  RateCallback on_rate_;
};

// "000.00 MB/s (000.00 Mb/s)" of a rate in bytes per second.
std::string ReadSpeedText(int64_t rate);

}  // namespace vtx
