/*
 * Checks the mapping of levels to priorities both on live threads, by reading back what the kernel
 * reports, and as plain arithmetic through PriorityForLevel. The live cases go through
 * SetOnFreshThread, which keeps the test runner's own thread at its starting priority for the
 * cases that follow.
 */
#include "platform/priority.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace vtx {
namespace {

struct Outcome {
  ThreadPriority before;
  ThreadPriority after;
  bool set = false;
};

// A thread cannot take back a lower priority, so every case runs on a thread of its own.
Outcome SetOnFreshThread(int32_t level) {
  Outcome outcome;
  // The thread inherits the caller's priority; join makes the captured outcome complete before it
  // is returned.
  std::thread([&] {
    outcome.before = CurrentThreadPriority();
    outcome.set = SetCurrentThreadPriority(level);
    outcome.after = CurrentThreadPriority();
  }).join();
  return outcome;
}

TEST(ThreadPriority, EachLevelOfTheSettingReadsBackAsMapped) {
  struct Case {
    int32_t level;
    bool lowered;
    ThreadPriority expected;  // when lowered
  } cases[] = {
      {0, true, {19, kIoClassIdle, 0}},
      {1, true, {10, kIoClassBestEffort, 7}},
      {2, false, {}},
      {3, false, {}},
      {4, false, {}},
      {5, false, {}},
      {6, false, {}},
  };
  for (const Case& c : cases) {
    const Outcome outcome = SetOnFreshThread(c.level);
    EXPECT_TRUE(outcome.set) << c.level;
    // Levels 2 to 6 must leave the thread exactly as it started, whatever that was.
    const ThreadPriority expected = c.lowered ? c.expected : outcome.before;
    // A test run that is itself niced keeps the lower of the two.
    EXPECT_EQ(outcome.after.nice, std::max(expected.nice, outcome.before.nice)) << c.level;
    EXPECT_EQ(outcome.after.io_class, expected.io_class) << c.level;
    EXPECT_EQ(outcome.after.io_level, expected.io_level) << c.level;
  }
}

TEST(ThreadPriority, OnlyTheCallingThreadIsLowered) {
  const ThreadPriority mine = CurrentThreadPriority();
  SetOnFreshThread(kPriorityIdle);
  EXPECT_EQ(CurrentThreadPriority(), mine);
}

TEST(ThreadPriority, ALowerInheritedPriorityIsNeverRaised) {
  // Nice 15 lies between the lowest level's 10 and the idle level's 19, so only idle may change
  // it.
  const ThreadPriority inherited{15, kIoClassIdle, 0};
  struct Case {
    int32_t level;
    ThreadPriority expected;
  } cases[] = {
      {kPriorityIdle, {19, kIoClassIdle, 0}},
      {kPriorityLowest, {15, kIoClassIdle, 0}},
      {6, {15, kIoClassIdle, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PriorityForLevel(c.level, inherited), c.expected) << c.level;
}

}  // namespace
}  // namespace vtx
