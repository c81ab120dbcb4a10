/*
 * Averages received bytes over a ring of time slots and turns the excess over a limit into a pause
 * for the reading thread. Add puts bytes into an atomic accumulator, Tick moves them into the next
 * slot and publishes the new rate, and DelayMs compares that rate with the limit. Bytes therefore
 * influence delays after the next tick, not at once. Rate and limit are atomics, so Add does its
 * work without taking the tick lock.
 */
#include "server/net/transfer_counter.h"

#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "server/net/interruptible_sleep.h"
#include "server/net/net_errors.h"

namespace vtx {
namespace {

int SlotCountFor(int tick_ms, int window_seconds) {
  if (tick_ms <= 0) throw ETransfCounter("Wartość poza zakresem.");
  // Whole slots per second times the window: 250 ms gives 4, and 10 seconds give 40.
  int count = window_seconds * (1000 / tick_ms);
  if (count < 1 || count > TTransfCounter::kMaxSlots)
    throw ETransfCounter("Wartość poza zakresem.");
  return count;
}

}  // namespace

TTransfCounter::TTransfCounter(int tick_ms, int window_seconds)
    : tick_ms_(tick_ms),
      window_seconds_(window_seconds),
      slot_count_(SlotCountFor(tick_ms, window_seconds)),
      slots_(static_cast<size_t>(slot_count_), 0) {}

int TTransfCounter::DelayMs() const {
  int64_t limit = limit_.load();
  int64_t rate = rate_.load();
  if (limit <= 0 || rate <= limit) return 0;
  // The pause grows with the relative excess: 1.5 times the limit gives 0.5 * 5000 = 2500 ms, and
  // twice the limit reaches the cap.
  double delay =
      std::round(static_cast<double>(rate - limit) / static_cast<double>(limit) * 5000.0);
  if (delay < 1) return 1;
  if (delay > kMaxDelayMs) return kMaxDelayMs;
  return static_cast<int>(delay);
}

void TTransfCounter::Add(int64_t bytes, std::stop_token stop) {
  accumulator_.fetch_add(bytes);
  int delay = DelayMs();
  if (delay > 0) SleepFor(std::chrono::milliseconds(delay), stop);
}

void TTransfCounter::Tick() {
  std::lock_guard guard(tick_lock_);
  current_slot_ = (current_slot_ + 1) % slot_count_;
  // The exchange reads and zeroes in one step, so bytes added at the same moment land in this slot
  // or the next one.
  slots_[static_cast<size_t>(current_slot_)] = accumulator_.exchange(0);
  // The rate is kept even without a listener: the read-speed limit depends on it.
  int64_t rate = std::accumulate(slots_.begin(), slots_.end(), int64_t{0}) / window_seconds_;
  rate_.store(rate);
  if (!on_rate_) return;
  int64_t limit = limit_.load();
  // Runs with tick_lock_ held, so the callback must not call Tick, Reset or SetOnRate.
  on_rate_(limit > 0 && rate > limit ? limit : rate);
}

void TTransfCounter::Reset() {
  std::lock_guard guard(tick_lock_);
  accumulator_.store(0);
  rate_.store(0);
  std::fill(slots_.begin(), slots_.end(), 0);
}

void TTransfCounter::SetLimitMegabits(int64_t megabits) {
  // Stored in bytes per second: 1 becomes 131072.
  limit_.store(megabits > 0 ? megabits * 1024 * 1024 / 8 : 0);
}

void TTransfCounter::SetOnRate(RateCallback callback) {
  std::lock_guard guard(tick_lock_);
  on_rate_ = std::move(callback);
}

std::string ReadSpeedText(int64_t rate) {
  double megabytes = static_cast<double>(rate) / 1048576.0;
  return fmt::format("{:06.2f} MB/s ({:06.2f} Mb/s)", megabytes, megabytes * 8);
}

}  // namespace vtx
