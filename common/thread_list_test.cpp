/*
 * Runs the thread list against real threads, some of which heed the stop token and one that
 * ignores it. The timing rests on the 5 ms polling of the test threads being much shorter than the
 * list's 100 ms rounds.
 */
#include "common/thread_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vtx {
namespace {

class SleepyThread : public TVTXThread {
 public:
  SleepyThread(std::string_view kind, bool obeys) : kind_(kind), obeys_(obeys) {}
  std::string_view Kind() const override { return kind_; }
  std::atomic<bool> release{false};

 protected:
  void Execute(std::stop_token stop) override {
    while (!release.load()) {
      // A thread that does not obey leaves the loop only through release, so the test decides when
      // it ends.
      if (obeys_ && stop.stop_requested()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  // This is only a view, so the text passed in must outlive the thread; the test passes literals.
  std::string_view kind_;
  bool obeys_;
};

TEST(ThreadList, TerminateAllStopsCooperativeThreadsAndReportsTheRest) {
  TVTXThreadList list;
  EXPECT_EQ(list.TerminateAll(0, false), 0u);
  auto stubborn = std::make_unique<SleepyThread>("tape", false);
  // The list takes ownership below; this pointer stays valid only while the list still holds the
  // thread.
  auto* stubborn_raw = stubborn.get();
  list.Start(std::make_unique<SleepyThread>("disc", true));
  list.Start(std::make_unique<SleepyThread>("folder", true));
  list.Start(std::move(stubborn));
  EXPECT_EQ(list.Count(), 3u);
  // Only the disc kind is asked to stop.
  EXPECT_EQ(list.TerminateAll(0, false, [](const TVTXThread& t) { return t.Kind() == "disc"; }),
            0u);
  EXPECT_EQ(list.Count(), 2u);
  // The stubborn thread is reported, not killed.
  EXPECT_EQ(list.TerminateAll(300, true), 1u);
  EXPECT_EQ(list.Count(), 1u);
  // The thread is still registered here, as it cannot have finished before this store.
  stubborn_raw->release = true;
  // Waits up to about one second (100 times 10 ms), and each Count also drops the thread once it
  // has ended.
  for (int i = 0; i < 100 && list.Count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(list.Count(), 0u);
}

}  // namespace
}  // namespace vtx
