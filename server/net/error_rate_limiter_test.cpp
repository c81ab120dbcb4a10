#include "server/net/error_rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vtx {
namespace {

using namespace std::chrono_literals;

TEST(ErrorRateLimiter, TwentyOneErrorsInQuickSuccessionStopTheConnection) {
  ErrorRateLimiter limiter;
  auto t = ErrorRateLimiter::Clock::now();
  for (int i = 1; i <= 20; ++i) EXPECT_FALSE(limiter.Count(t + i * 100ms)) << i;
  EXPECT_TRUE(limiter.Count(t + 21 * 100ms));
  EXPECT_EQ(limiter.ErrorCount(), 0);  // the run starts anew
}

TEST(ErrorRateLimiter, ErrorsSpacedAQuarterSecondOrMoreNeverDo) {
  ErrorRateLimiter limiter;
  auto t = ErrorRateLimiter::Clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(limiter.Count(t + i * 250ms));
}

TEST(ErrorRateLimiter, AnEarlierTickCountsAsInTheRun) {
  ErrorRateLimiter limiter;
  auto t = ErrorRateLimiter::Clock::now();
  limiter.Count(t + 10s);
  limiter.Count(t);
  EXPECT_EQ(limiter.ErrorCount(), 2);
}

}  // namespace
}  // namespace vtx
