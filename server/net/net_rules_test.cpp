/*
 * Holds the numeric and naming rules of the server's connection handling to exact results, often
 * through tables of cases. The transfer counter moves on by explicit ticks, and the throttle and
 * the error limiter take the time as an argument, so seconds of traffic can be played through
 * without waiting. Real waiting is left to the stop, queue and cross-thread cases. Each test
 * builds its own objects and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <thread>

#include "server/catalog/station_name.h"
#include "server/net/error_rate_limiter.h"
#include "server/net/net_errors.h"
#include "server/net/notification_bus.h"
#include "server/net/speed_limit.h"
#include "server/net/tcp_connection.h"
#include "server/net/transfer_counter.h"

namespace vtx {
namespace {

using namespace std::chrono_literals;

// ---- Transfer counter ------------------------------------------------------------------

TEST(TransferCounter, RefusesSlotCountsOutsideOneToHundred) {
  // The slot count is 1000 / the first argument, in whole numbers, times the second: 4 x 10 = 40
  // here and 1 x 100 = 100 below, the highest accepted.
  EXPECT_NO_THROW(TTransfCounter(250, 10));
  EXPECT_NO_THROW(TTransfCounter(1000, 100));
  EXPECT_THROW(TTransfCounter(250, 0), ETransfCounter);
  EXPECT_THROW(TTransfCounter(250, 26), ETransfCounter);   // 104 slots
  EXPECT_THROW(TTransfCounter(2000, 10), ETransfCounter);  // 1000 / 2000 = 0 per second
  try {
    // 100 per second over 10 seconds would be 1000 slots.
    TTransfCounter(10, 10);
  } catch (const ETransfCounter& e) {
    EXPECT_STREQ(e.what(), "Wartość poza zakresem.");
  }
}

// Fills the window so that the averaged rate is `rate` bytes per second.
void ReachRate(TTransfCounter& counter, int64_t rate) {
  // The rate is an average over the window, so the whole window's bytes go in at once and show up
  // at the tick. This fits only counters whose window is kServerWindowSeconds long.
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
  // 20 Mb/s is 20 x 1048576 / 8 = 2621440 bytes per second. The first rate is 1.5 times that, and
  // being half above the limit costs half of the 5000 ms maximum.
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
  // A limit of 0 lifts the one just set, although the measured rate is still far above it.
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
  // With the tick above, these 39 fill all 40 slots; the next one comes round to the slot holding
  // the 4000 bytes.
  for (int i = 0; i < 39; ++i) counter.Tick();
  EXPECT_EQ(reported.back(), 400);  // still inside the window
  counter.Tick();
  EXPECT_EQ(reported.back(), 0);  // its slot was written over
  counter.SetLimitMegabits(1);    // 131072 B/s
  // 10000000 bytes over 10 seconds average 1000000, above the limit: Rate() gives the true figure,
  // the callback the limit.
  counter.Add(10'000'000);
  counter.Tick();
  EXPECT_EQ(counter.Rate(), 1'000'000);
  EXPECT_EQ(reported.back(), 131072);
  counter.Reset();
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
  // The stop is requested beforehand, so the 5 s delay must end early; the 4 s bound leaves room
  // for a slow machine yet fails on a full sleep.
  counter.Add(16, stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(TransferCounter, ReadSpeedText) {
  // 1572864 / 1048576 = 1.5 megabytes, times 8 = 12 megabits.
  EXPECT_EQ(ReadSpeedText(1572864), "001.50 MB/s (012.00 Mb/s)");
}

// ---- Per-connection throttle ----------------------------------------------------------

TEST(BandwidthThrottle, PacesToTheLimitAndNotAtAllWithout) {
  TBandwidthThrottle throttle;
  auto t = TBandwidthThrottle::Clock::now();
  EXPECT_EQ(throttle.Account(1 << 20, t), TBandwidthThrottle::Clock::duration::zero());
  throttle.SetLimit(4000 * 1024);                   // 4000 kb/s
  EXPECT_EQ(throttle.Account(512000, t), 1s);       // 4096000 bits
  EXPECT_EQ(throttle.Account(512000, t), 2s);       // queued behind the first
  // The two sends are paid off at t + 2s; the idle 3 s after that earn no credit, so this one
  // takes its full second.
  EXPECT_EQ(throttle.Account(512000, t + 5s), 1s);  // a pause is not saved up
  throttle.SetLimit(0);
  EXPECT_EQ(throttle.Account(512000, t + 5s), TBandwidthThrottle::Clock::duration::zero());
}

// ---- Error-rate limiter ----------------------------------------------------------------

TEST(ErrorRateLimiter, TwentyOneErrorsInQuickSuccessionStopTheConnection) {
  TErrorRateLimiter limiter;
  auto t = TErrorRateLimiter::Clock::now();
  for (int i = 1; i <= 20; ++i) EXPECT_FALSE(limiter.Count(t + i * 100ms)) << i;
  EXPECT_TRUE(limiter.Count(t + 21 * 100ms));
  EXPECT_EQ(limiter.ErrorCount(), 0);  // the run starts anew
}

TEST(ErrorRateLimiter, ErrorsSpacedAQuarterSecondOrMoreNeverDo) {
  TErrorRateLimiter limiter;
  auto t = TErrorRateLimiter::Clock::now();
  // Exactly 250 ms already counts as a gap.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(limiter.Count(t + i * 250ms));
}

TEST(ErrorRateLimiter, AnEarlierTickCountsAsInTheRun) {
  TErrorRateLimiter limiter;
  auto t = TErrorRateLimiter::Clock::now();
  limiter.Count(t + 10s);
  limiter.Count(t);
  EXPECT_EQ(limiter.ErrorCount(), 2);
}

// ---- Station speed limit ---------------------------------------------------------------

TEST(SpeedLimit, PeriodAndExceptionDays) {
  // Times are fractions of a day. This period runs over midnight, so both 23:00 and 03:00 fall
  // inside it.
  TSpeedLimit night{4000, 22.0 / 24, 6.0 / 24, slExceptWeekend};
  TSpeedLimit day{4000, 6.0 / 24, 18.0 / 24, slExceptSunday};
  // Equal start and end stand for the whole day, hence the limit at 03:00.
  TSpeedLimit always{4000, 0.5, 0.5, slNoException};
  // 2024-06-04 is a Tuesday, 2024-06-08 a Saturday, 2024-06-09 a Sunday.
  struct Case {
    // A reference, so the limits above must outlive the table.
    const TSpeedLimit& limit;
    TDateTime when;
    int32_t expected;
  } cases[] = {
      {night, EncodeDateTime(2024, 6, 4, 23), 4000}, {night, EncodeDateTime(2024, 6, 4, 12), 0},
      {night, EncodeDateTime(2024, 6, 8, 23), 0},    {night, EncodeDateTime(2024, 6, 5, 3), 4000},
      {day, EncodeDateTime(2024, 6, 8, 12), 4000},   {day, EncodeDateTime(2024, 6, 9, 12), 0},
      {day, EncodeDateTime(2024, 6, 4, 19), 0},      {always, EncodeDateTime(2024, 6, 9, 3), 4000},
  };
  for (const Case& c : cases) EXPECT_EQ(SpeedLimitAt(c.limit, c.when), c.expected) << c.when;
  EXPECT_EQ(SpeedLimitAt(TSpeedLimit{0, 0, 0, 0}, EncodeDateTime(2024, 6, 4, 12)), 0);
  EXPECT_EQ(SpeedLimitAt(TSpeedLimit{-5, 0, 0, 0}, EncodeDateTime(2024, 6, 4, 12)), 0);
}

// ---- Station names ---------------------------------------------------------------------

std::string IdentityFailure(std::string_view ip, std::string_view name) {
  // An accepted name gives the empty string; otherwise the text is copied out before the exception
  // ends.
  try {
    CheckPeerIdentity(ip, name);
  } catch (const EVTXBase& e) {
    return e.what();
  }
  return {};
}

TEST(StationName, RegistrationChecks) {
  const std::string wpc06 = "Błąd wewnętrzny WPC06 - Nazwa hosta zawiera niedozwolone znaki.";
  std::string polish63;
  // "ż" takes two bytes in UTF-8, so these 63 characters are 126 bytes: the length rule counts
  // characters.
  for (int i = 0; i < 63; ++i) polish63 += "ż";
  struct Case {
    std::string ip, name, failure;
  } cases[] = {
      {"10.0.0.1", "PC-01", ""},
      {"10.0.0.1", std::string(63, 'a'), ""},
      {"10.0.0.1", polish63, ""},
      {"10.0.0.1", "a.b", ""},
      {"", "PC", "Błąd wewnętrzny WPC01 - Brak adresu IP hosta."},
      {"10.0.0.1", "", "Błąd wewnętrzny WPC02 - Brak nazwy hosta."},
      {"10.0.0.1", std::string(64, 'a'),
       "Błąd wewnętrzny WPC03 - Nazwa hosta dłuższa niż 63 znaki."},
      {"10.0.0.1", polish63 + "ż", "Błąd wewnętrzny WPC03 - Nazwa hosta dłuższa niż 63 znaki."},
      {"10.0.0.1", "a/b", wpc06},
      {"10.0.0.1", "a\\b", wpc06},
      {"10.0.0.1", "..", wpc06},
      {"10.0.0.1", "a..b", wpc06},
      {"10.0.0.1", ".PATTERN", wpc06},
      {"10.0.0.1", "a\nb", wpc06},
      {"10.0.0.1", std::string("a\0b", 3), wpc06},
      {"10.0.0.1", "a\x7f", wpc06},
  };
  for (const Case& c : cases) EXPECT_EQ(IdentityFailure(c.ip, c.name), c.failure) << c.name;
}

TEST(StationName, CutsWholeCharacters) {
  EXPECT_EQ(CutCharacters("abc", 2), "ab");
  // "ż" and "ó" are two bytes each, so two characters take four bytes.
  EXPECT_EQ(CutCharacters("żółw", 2), "żó");
  EXPECT_EQ(CutCharacters("ab", 5), "ab");
  EXPECT_EQ(CharacterCount("żółw"), 4u);
}

// ---- Notification bus ------------------------------------------------------------------

TEST(NotificationBus, QueuesAreBoundedAndCountWhatTheyDrop) {
  TNotificationBus bus;
  auto main = bus.Subscribe({}, 2);
  // With room for two, posts 0 and 1 stay and 2, 3 and 4 are dropped: a full queue refuses the
  // newest.
  for (int i = 0; i < 5; ++i) bus.Post(Notification(kNotifyConnections, i));
  EXPECT_EQ(main->Queue().Size(), 2u);
  EXPECT_EQ(main->Queue().Dropped(), 3u);
  EXPECT_EQ(main->Queue().Pop(0ms)->param1, 0);
  EXPECT_EQ(main->Queue().Pop(0ms)->param1, 1);
  EXPECT_FALSE(main->Queue().Pop(10ms));
}

TEST(NotificationBus, AddressedNotificationsGoOnlyToTheirWindow) {
  TNotificationBus bus;
  auto main = bus.Subscribe();
  EXPECT_FALSE(bus.PostTo(ResponseWindowKey("PC1"), Notification(kNotifyCommandOutput)));
  {
    // The window lasts as long as this object; leaving the block ends the subscription.
    auto response = bus.Subscribe(ResponseWindowKey("PC1"));
    EXPECT_TRUE(bus.HasWindow(ResponseWindowKey("PC1")));
    EXPECT_TRUE(bus.PostTo(ResponseWindowKey("PC1"), Notification(kNotifyCommandOutput)));
    EXPECT_EQ(response->Queue().Pop(0ms)->number, kNotifyCommandOutput);
  }
  EXPECT_FALSE(bus.HasWindow(ResponseWindowKey("PC1")));
  // The subscriber without a key must have received neither addressed post.
  EXPECT_FALSE(main->Queue().Pop(0ms));
}

TEST(NotificationBus, PopWakesForAPostFromAnotherThread) {
  TNotificationBus bus;
  auto main = bus.Subscribe();
  // Declared after the bus and the subscription, so the thread is joined before either is
  // destroyed, also when the ASSERT returns early.
  std::jthread poster([&] {
    std::this_thread::sleep_for(20ms);
    bus.Post(Notification(kNotifyLogWritten, 0, 1));
  });
  // Five seconds is only an upper bound; the post is due after about 20 ms.
  auto got = main->Queue().Pop(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->param2, 1);
}

}  // namespace
}  // namespace vtx
