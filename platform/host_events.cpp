#include "platform/host_events.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "base/errors.h"

namespace vtx {
namespace {

// The constructor blocks and the destructor unblocks this same set, so a signal added here is
// covered by both.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

HostEvents::HostEvents() {
  sigset_t set = StopSignals();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
    RaiseOSError(errno, "Nie można przejąć sygnałów zatrzymania.");
  // signalfd gives only signals that are blocked; unblocked ones would take their usual action,
  // which ends the process.
  signals_ = fs::UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_.Valid()) RaiseOSError(errno, "Nie można przejąć sygnałów zatrzymania.");
  wake_ = fs::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.Valid()) RaiseOSError(errno, "Nie można utworzyć zdarzenia.");
  clock_ = fs::UniqueFd(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!clock_.Valid()) RaiseOSError(errno, "Nie można obserwować zegara systemowego.");
  ArmClockWatch();
}

HostEvents::~HostEvents() {
  sigset_t set = StopSignals();
  // A stop signal that no Wait has read is delivered in the usual way once the mask is lifted.
  signals_.Reset();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// A timer far in the future that the kernel cancels when someone sets the wall clock.
void HostEvents::ArmClockWatch() {
  itimerspec far{};
  far.it_value.tv_sec = INT32_MAX;
  ::timerfd_settime(clock_.Get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr);
}

HostEvent HostEvents::Wait(int timeout_ms) {
  pollfd fds[3] = {
      {signals_.Get(), POLLIN, 0}, {clock_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
  if (stop_requested_) return HostEvent::kStopSignal;
  int ready = ::poll(fds, 3, timeout_ms);
  if (stop_requested_) return HostEvent::kStopSignal;
  if (ready <= 0) return HostEvent::kTimeout;
  if (fds[0].revents & POLLIN) {
    signalfd_siginfo info{};
    if (::read(signals_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      last_signal_ = static_cast<int>(info.ssi_signo);
      return HostEvent::kStopSignal;
    }
  }
  if (fds[1].revents & POLLIN) {
    uint64_t expirations = 0;
    bool cancelled =
        ::read(clock_.Get(), &expirations, sizeof expirations) < 0 && errno == ECANCELED;
    ArmClockWatch();
    if (cancelled) return HostEvent::kClockChanged;
  }
  if (fds[2].revents & POLLIN) {
    uint64_t count = 0;
    if (::read(wake_.Get(), &count, sizeof count) > 0) return HostEvent::kWakeUp;
  }
  return HostEvent::kTimeout;
}

void HostEvents::WakeUp() noexcept {
  uint64_t one = 1;
  if (::write(wake_.Get(), &one, sizeof one) < 0) {
    // The counter is full: a wake-up is pending anyway.
  }
}

void HostEvents::RequestStop() noexcept {
  stop_requested_ = true;
  WakeUp();
}

}  // namespace vtx
