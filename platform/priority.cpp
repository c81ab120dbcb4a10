/*
 * Lowers the calling thread's share of processor and disk through Linux's nice value and I/O
 * priority. SetCurrentThreadPriority takes a snapshot with CurrentThreadPriority, lets
 * PriorityForLevel work out the target without touching the system, and makes setting calls only
 * when the two differ. Nothing is remembered between calls: the kernel's values are the only
 * state.
 */
#include "platform/priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vtx {
namespace {

constexpr int kIoprioWhoProcess = 1;  // a single thread when given a thread id
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioLevelMask = (1 << kIoprioClassShift) - 1;

constexpr int kIdleNice = 19;
constexpr int kLowestNice = 10;
constexpr int kLowestIoLevel = 7;

int OwnThreadId() {
  return static_cast<int>(::gettid());
}

// The class sits above the low 13 bits: best effort at level 7 is (2 << 13) | 7 = 16391.
int IoPriorityValue(int io_class, int io_level) {
  return (io_class << kIoprioClassShift) | io_level;
}

// The class and level in effect: a thread without a class of its own gets best effort at the
// level that follows from its nice value.
void ReadIoPriority(ThreadPriority& priority) {
  long value = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, OwnThreadId());
  if (value < 0) return;
  priority.io_class = static_cast<int>(value >> kIoprioClassShift);
  priority.io_level = static_cast<int>(value & kIoprioLevelMask);
  if (priority.io_class == kIoClassNone) {
    priority.io_class = kIoClassBestEffort;
    // Nice 0 gives level 4, nice 10 gives 6; priority.nice must therefore be filled in before this
    // runs.
    priority.io_level = std::clamp((priority.nice + 20) / 5, 0, 7);
  }
}

bool LaterIoTurn(const ThreadPriority& a, const ThreadPriority& b) {
  if (a.io_class != b.io_class) return a.io_class > b.io_class;
  return a.io_level > b.io_level;
}

}  // namespace

ThreadPriority CurrentThreadPriority() {
  ThreadPriority priority;
  // -1 is also a valid nice value, so only errno tells a failure apart.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(OwnThreadId()));
  if (errno == 0) priority.nice = nice;
  ReadIoPriority(priority);
  return priority;
}

ThreadPriority PriorityForLevel(int32_t level, const ThreadPriority& inherited) {
  ThreadPriority wanted = inherited;
  if (level == kPriorityIdle) {
    wanted = {kIdleNice, kIoClassIdle, 0};
  } else if (level == kPriorityLowest) {
    wanted = {kLowestNice, kIoClassBestEffort, kLowestIoLevel};
  }
  ThreadPriority result = inherited;
  result.nice = std::max(inherited.nice, wanted.nice);
  // Class and level move together, apart from nice: inheriting nice 15 and best effort 4, the
  // lowest level gives nice 15 and best effort 7.
  if (LaterIoTurn(wanted, inherited)) {
    result.io_class = wanted.io_class;
    result.io_level = wanted.io_level;
  }
  return result;
}

bool SetCurrentThreadPriority(int32_t level) {
  const ThreadPriority now = CurrentThreadPriority();
  const ThreadPriority target = PriorityForLevel(level, now);
  if (target == now) return true;
  const int tid = OwnThreadId();
  bool ok = ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target.nice) == 0;
  // The I/O call comes before ok in the expression, so it is made even when setpriority failed.
  if (target.io_class != now.io_class || target.io_level != now.io_level)
    ok = ::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid,
                   IoPriorityValue(target.io_class, target.io_level)) == 0 &&
         ok;
  return ok;
}

}  // namespace vtx
