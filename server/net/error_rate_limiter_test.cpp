/*
 * Drives both limiters with offsets from one starting time, so the cases need no sleeping and hit
 * the window edges exactly. The connection limiter is checked through its answers and its current
 * count. The log limiter is checked by pairing what is written at once with the counts taken
 * later.
 */
#include "server/net/error_rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vtx {
namespace {

using namespace std::chrono_literals;

TEST(ErrorRateLimiter, TwentyOneErrorsInQuickSuccessionStopTheConnection) {
  ErrorRateLimiter limiter;
  auto t = ErrorRateLimiter::Clock::now();
  // The first call counts as 1, so the twentieth brings the count to 20, which the limit still
  // allows.
  for (int i = 1; i <= 20; ++i) EXPECT_FALSE(limiter.Count(t + i * 100ms)) << i;
  EXPECT_TRUE(limiter.Count(t + 21 * 100ms));
  EXPECT_EQ(limiter.ErrorCount(), 0);  // the run starts anew
}

TEST(ErrorRateLimiter, ErrorsSpacedAQuarterSecondOrMoreNeverDo) {
  ErrorRateLimiter limiter;
  auto t = ErrorRateLimiter::Clock::now();
  // A gap of exactly 250 ms is outside the run, so each error after the first sets the count back
  // to 0.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(limiter.Count(t + i * 250ms));
}

TEST(ErrorRateLimiter, AnEarlierTickCountsAsInTheRun) {
  ErrorRateLimiter limiter;
  auto t = ErrorRateLimiter::Clock::now();
  limiter.Count(t + 10s);
  limiter.Count(t);
  EXPECT_EQ(limiter.ErrorCount(), 2);
}

TEST(RepeatedLogLimiter, AFloodOfOneLineGivesAFewRowsAndACount) {
  RepeatedLogLimiter limiter;
  auto t = RepeatedLogLimiter::Clock::now();
  int written = 0;
  // The 2000 lines span just under 500 ms, well inside the 10 s window: 5 are written and 1995
  // held back.
  for (int i = 0; i < 2000; ++i)
    if (limiter.Admit("127.0.0.1", 5000, "Pusty pakiet.", t + i * 250us)) ++written;
  EXPECT_EQ(written, RepeatedLogLimiter::kWrittenPerWindow);
  EXPECT_TRUE(limiter.TakeCounts(t + 1s).empty()) << "the window is still open";
  auto counts = limiter.TakeCounts(t + RepeatedLogLimiter::kWindow);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].name, "127.0.0.1");
  EXPECT_EQ(counts[0].level, 5000);
  EXPECT_EQ(counts[0].text, "Pusty pakiet. (powtórzono 1995 razy)");
  EXPECT_TRUE(limiter.TakeCounts(t + 2 * RepeatedLogLimiter::kWindow).empty());
  EXPECT_TRUE(
      limiter.Admit("127.0.0.1", 5000, "Pusty pakiet.", t + 3 * RepeatedLogLimiter::kWindow))
      << "a new window writes again";
}

TEST(RepeatedLogLimiter, EachAddressAndTextHasItsOwnCount) {
  RepeatedLogLimiter limiter;
  auto t = RepeatedLogLimiter::Clock::now();
  struct Line {
    std::string name;
    std::string text;
  };
  const std::vector<Line> lines = {{"10.0.0.1", "A"}, {"10.0.0.1", "B"}, {"10.0.0.2", "A"}};
  for (const Line& line : lines) {
    SCOPED_TRACE(line.name + " " + line.text);
    // Five per key is all a window writes, so a shared count would refuse the second key's first
    // line.
    for (int i = 0; i < RepeatedLogLimiter::kWrittenPerWindow; ++i)
      EXPECT_TRUE(limiter.Admit(line.name, 3000, line.text, t));
  }
  EXPECT_TRUE(limiter.TakeCounts(t + RepeatedLogLimiter::kWindow).empty()) << "nothing held back";
}

TEST(RepeatedLogLimiter, ALineAfterTheWindowAlsoBringsTheCount) {
  RepeatedLogLimiter limiter;
  auto t = RepeatedLogLimiter::Clock::now();
  for (int i = 0; i < RepeatedLogLimiter::kWrittenPerWindow + 3; ++i)
    limiter.Admit("10.0.0.1", 3000, "X", t);
  // This line closes the old run, with 8 - 5 = 3 held back, and is itself the first of a new one.
  EXPECT_TRUE(limiter.Admit("10.0.0.1", 3000, "X", t + RepeatedLogLimiter::kWindow));
  auto counts = limiter.TakeCounts(t + RepeatedLogLimiter::kWindow);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].text, "X (powtórzono 3 razy)");
}

}  // namespace
}  // namespace vtx
