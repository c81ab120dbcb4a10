// What the main thread of a service program waits for: a stop signal (SIGTERM from systemd,
// SIGINT from a terminal, SIGHUP), a change of the wall clock that someone made, or a wake-up
// from one of its own threads.
#pragma once

#include <atomic>

#include "platform/file_io.h"

namespace vtx {

enum class HostEvent { kTimeout, kStopSignal, kClockChanged, kWakeUp };

class HostEvents {
 public:
  // Blocks the stop signals in the calling thread, so create this in the main thread before
  // any other thread starts: the threads inherit the mask and the signals reach only Wait.
  // Raises EOSError when the descriptors cannot be made.
  HostEvents();
  ~HostEvents();
  HostEvents(const HostEvents&) = delete;
  HostEvents& operator=(const HostEvents&) = delete;

  // Waits at most timeout_ms for the next event.
  HostEvent Wait(int timeout_ms);
  // Makes a Wait return kWakeUp; safe from any thread.
  void WakeUp() noexcept;
  // The program's own stop, as a stop signal: from now on every Wait returns kStopSignal (with
  // LastSignal 0 unless a signal came too); safe from any thread.
  void RequestStop() noexcept;
  // The number of the last stop signal that Wait reported.
  int LastSignal() const { return last_signal_; }

 private:
  void ArmClockWatch();

  fs::UniqueFd signals_;
  fs::UniqueFd clock_;
  fs::UniqueFd wake_;
  int last_signal_ = 0;
  std::atomic<bool> stop_requested_{false};
};

}  // namespace vtx
