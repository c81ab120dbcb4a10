// The machine's wall clock as the worker sees it: whether it may set it from the server's time,
// and setting it. A machine whose clock a time service keeps (systemd-timesyncd, chronyd, ntpd
// and the like) is left alone, and so is a clock this process has no right to set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtx {

class SystemClock {
 public:
  virtual ~SystemClock() = default;
  // Why the clock must not be set, or an empty text when it may be.
  virtual std::string ReasonToLeaveAlone() = 0;
  // Sets the clock to milliseconds since the epoch (UTC). Raises EOSError.
  virtual void Set(int64_t unix_ms) = 0;
};

class RealSystemClock : public SystemClock {
 public:
  // `proc_folder` is where the running processes are listed (a parameter for tests).
  explicit RealSystemClock(std::string proc_folder = "/proc");
  std::string ReasonToLeaveAlone() override;
  void Set(int64_t unix_ms) override;

  // The names of running time services found in the process list.
  std::vector<std::string> RunningTimeServices() const;

 private:
  std::string proc_folder_;
};

// A clock the administrator has told the worker to leave alone.
class ClockLeftAlone : public SystemClock {
 public:
  std::string ReasonToLeaveAlone() override { return "SETCLOCK=0 w VTXWorker.ini"; }
  void Set(int64_t) override {}
};

// True when the effective capabilities of this process hold CAP_SYS_TIME.
bool MaySetClock();
// True when the kernel says that a time service keeps the clock synchronised.
bool KernelClockSynchronised();

}  // namespace vtx
