#include "server/net/tcp_connection.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vtx {
namespace {

using namespace std::chrono_literals;

TEST(BandwidthThrottle, PacesToTheLimitAndNotAtAllWithout) {
  BandwidthThrottle throttle;
  auto t = BandwidthThrottle::Clock::now();
  EXPECT_EQ(throttle.Account(1 << 20, t), BandwidthThrottle::Clock::duration::zero());
  throttle.SetLimit(4000 * 1024);                   // 4000 kb/s
  EXPECT_EQ(throttle.Account(512000, t), 1s);       // 4096000 bits
  EXPECT_EQ(throttle.Account(512000, t), 2s);       // queued behind the first
  EXPECT_EQ(throttle.Account(512000, t + 5s), 1s);  // a pause is not saved up
  throttle.SetLimit(0);
  EXPECT_EQ(throttle.Account(512000, t + 5s), BandwidthThrottle::Clock::duration::zero());
}

}  // namespace
}  // namespace vtx
