/*
 * Checks the counter's slot bounds, its delay curve, the sliding of its window and the early end
 * of its sleep. Time is simulated by calling Tick directly, so the averaged rate depends on the
 * number of ticks and not on the clock. The last but one test is the exception, as it measures a
 * real sleep.
 */
#include "server/net/transfer_counter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/net/net_errors.h"

namespace vtx {
namespace {

using namespace std::chrono_literals;

TEST(TransferCounter, RefusesSlotCountsOutsideOneToHundred) {
  EXPECT_NO_THROW(TTransfCounter(250, 10));
  // One slot per second for 100 seconds is exactly the upper bound.
  EXPECT_NO_THROW(TTransfCounter(1000, 100));
  EXPECT_THROW(TTransfCounter(250, 0), ETransfCounter);
  EXPECT_THROW(TTransfCounter(250, 26), ETransfCounter);   // 104 slots
  EXPECT_THROW(TTransfCounter(2000, 10), ETransfCounter);  // 1000 / 2000 = 0 per second
  try {
    // 100 slots per second for 10 seconds make 1000, far over the bound.
    TTransfCounter(10, 10);
  } catch (const ETransfCounter& e) {
    EXPECT_STREQ(e.what(), "Wartość poza zakresem.");
  }
}

// Fills the window so that the averaged rate is `rate` bytes per second.
void ReachRate(TTransfCounter& counter, int64_t rate) {
  // The rate is the window's sum divided by 10 seconds, so ten seconds' worth of bytes in one slot
  // gives the wanted rate. It needs a fresh counter, whose other slots are zero and whose rate
  // causes no sleep yet.
  counter.Add(rate * TTransfCounter::kServerWindowSeconds);
  counter.Tick();
}

TEST(TransferCounter, DelayFollowsHowFarTheRateIsAboveTheLimit) {
  struct Case {
    int64_t rate;
    int expected_ms;
  } cases[] = {
      {3932160, 2500},    // 20 Mb/s limit, 30 Mb/s measured
      {2621440, 0},       // at the limit
      {1000000, 0},       // below it
      {2621441, 1},       // a hair above: at least 1 ms
      {100000000, 5000},  // far above: at most 5 s
  };
  for (const Case& c : cases) {
    TTransfCounter counter(250, 10);
    counter.SetLimitMegabits(20);
    ASSERT_EQ(counter.Limit(), 2621440);
    ReachRate(counter, c.rate);
    EXPECT_EQ(counter.Rate(), c.rate);
    EXPECT_EQ(counter.DelayMs(), c.expected_ms) << c.rate;
  }
}

TEST(TransferCounter, NoLimitNeverDelays) {
  TTransfCounter counter(250, 10);
  ReachRate(counter, 1'000'000'000);
  EXPECT_EQ(counter.DelayMs(), 0);
  counter.SetLimitMegabits(20);
  counter.SetLimitMegabits(0);
  EXPECT_EQ(counter.DelayMs(), 0);
}

TEST(TransferCounter, OldTicksLeaveTheWindowAndTheCallbackSeesTheLimitWhenAbove) {
  TTransfCounter counter(250, 10);  // 40 slots
  std::vector<int64_t> reported;
  counter.SetOnRate([&](int64_t rate) { reported.push_back(rate); });
  counter.Add(4000);
  counter.Tick();
  EXPECT_EQ(reported.back(), 400);
  // The first tick wrote slot 1; these 39 fill slots 2 to 39 and then 0, so the following tick is
  // the one that returns to slot 1.
  for (int i = 0; i < 39; ++i) counter.Tick();
  EXPECT_EQ(reported.back(), 400);  // still inside the window
  counter.Tick();
  EXPECT_EQ(reported.back(), 0);  // its slot was written over
  counter.SetLimitMegabits(1);    // 131072 B/s
  counter.Add(10'000'000);
  counter.Tick();
  EXPECT_EQ(counter.Rate(), 1'000'000);
  EXPECT_EQ(reported.back(), 131072);
  counter.Reset();
  // A tick after the reset recomputes the rate from the slots, which shows that they were cleared
  // too and not just the published rate.
  counter.Tick();
  EXPECT_EQ(counter.Rate(), 0);
}

TEST(TransferCounter, AddStopsSleepingWhenTheThreadIsStopped) {
  TTransfCounter counter(250, 10);
  counter.SetLimitMegabits(1);
  ReachRate(counter, 1'000'000'000);
  ASSERT_EQ(counter.DelayMs(), 5000);
  std::stop_source stop;
  stop.request_stop();
  auto start = std::chrono::steady_clock::now();
  counter.Add(16, stop.get_token());
  // The full delay would be 5 s, so finishing below 4 s means the stop request cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(TransferCounter, ReadSpeedText) {
  // 1572864 / 1048576 = 1.5, and 1.5 * 8 = 12.
  EXPECT_EQ(ReadSpeedText(1572864), "001.50 MB/s (012.00 Mb/s)");
}

}  // namespace
}  // namespace vtx
