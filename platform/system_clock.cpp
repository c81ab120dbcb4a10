/*
 * Decides whether the process may set the machine's clock, and sets it. ReasonToLeaveAlone looks
 * first at the process's own rights, then at the process list, then at the kernel, and the first
 * obstacle it meets becomes the answer. Set makes none of these checks itself, so a caller asks
 * for the reason first and sets the clock when the text is empty.
 */
#include "platform/system_clock.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string_view>

#include "base/errors.h"
#include "base/strings.h"
#include "platform/file_io.h"

namespace vtx {
namespace {

// Process names (as /proc/<pid>/comm gives them, cut to 15 characters) of time services.
constexpr std::string_view kTimeServices[] = {"systemd-timesyn", "chronyd",  "ntpd",
                                              "ntpsec",          "openntpd", "timesyncd"};

bool IsNumber(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool MaySetClock() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  // Version 3 of the interface spreads the capability bits over two 32-bit words, so capget needs
  // room for both; CAP_TO_INDEX then picks the word and CAP_TO_MASK the bit within it.
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_TIME)].effective & CAP_TO_MASK(CAP_SYS_TIME)) != 0;
}

bool KernelClockSynchronised() {
  // With the modes field zero, adjtimex reads the state and changes nothing.
  timex state{};
  return ::adjtimex(&state) != TIME_ERROR;
}

RealSystemClock::RealSystemClock(std::string proc_folder) : proc_folder_(std::move(proc_folder)) {}

std::vector<std::string> RealSystemClock::RunningTimeServices() const {
  std::vector<std::string> found;
  std::vector<fs::FolderEntry> entries;
  try {
    entries = fs::ListFolder(proc_folder_);
  } catch (const EOSError&) {
    // An unreadable process list counts as no services found, which leaves the decision to the
    // kernel's answer.
    return found;
  }
  for (const auto& entry : entries) {
    if (!IsNumber(entry.name)) continue;
    std::ifstream comm(JoinPath({proc_folder_, entry.name, "comm"}));
    std::string name;
    // A process may end between the listing and this read; it is passed over.
    if (!std::getline(comm, name)) continue;
    for (auto service : kTimeServices) {
      if (name == service) {
        found.push_back(name);
        break;
      }
    }
  }
  return found;
}

std::string RealSystemClock::ReasonToLeaveAlone() {
  if (!MaySetClock()) return "proces nie ma uprawnienia CAP_SYS_TIME";
  auto services = RunningTimeServices();
  if (!services.empty()) return "zegar utrzymuje usługa czasu " + services.front();
  if (KernelClockSynchronised()) return "zegar jest synchronizowany przez usługę czasu";
  return {};
}

void RealSystemClock::Set(int64_t unix_ms) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(unix_ms / 1000);
  // The remainder is scaled to microseconds: 1500 ms becomes 1 s and 500000 µs.
  value.tv_usec = static_cast<suseconds_t>((unix_ms % 1000) * 1000);
  if (::settimeofday(&value, nullptr) != 0)
    RaiseOSError(errno, "Nie można ustawić zegara systemowego.");
}

}  // namespace vtx
