// How much of the processor and the disk a thread may take. The levels 0 … 6 are the scale
// of the workers' PRIORITY setting: idle, lowest, lower, normal, higher, highest and time
// critical. Only the two lowest ones stand apart: the idle level gets the processor and the
// disk only when nobody else wants them, the lowest one a below-normal share, and every other
// level stays at the normal class.
#pragma once

#include <cstdint>

namespace vtx {

inline constexpr int32_t kPriorityIdle = 0;
inline constexpr int32_t kPriorityLowest = 1;

// I/O scheduling classes as the kernel numbers them.
inline constexpr int kIoClassNone = 0;
inline constexpr int kIoClassBestEffort = 2;
inline constexpr int kIoClassIdle = 3;

struct ThreadPriority {
  int nice = 0;
  int io_class = kIoClassNone;
  int io_level = 0;  // 0 (first) … 7 (last) within the best-effort class

  bool operator==(const ThreadPriority&) const = default;
};

// What the calling thread runs at now.
ThreadPriority CurrentThreadPriority();

// What a thread running at `inherited` gets for `level`. A thread is only ever lowered: raising
// it needs privileges a worker does not have, and a higher level than normal must never take
// the workstation from its user.
ThreadPriority PriorityForLevel(int32_t level, const ThreadPriority& inherited);

// Moves the calling thread (only this thread, not the whole process) to `level`; threads it
// starts afterwards inherit it. False when the system refused.
bool SetCurrentThreadPriority(int32_t level);

}  // namespace vtx
