#include "base/date_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/time_zone_test_support.h"

namespace vtx {
namespace {

using WarsawTime = ::vtx::testing::WarsawTime;

// 2024-03-31 01:00 UTC is when Warsaw moves from 02:00 CET to 03:00 CEST; 2024-10-27 01:00 UTC
// is when it moves back from 03:00 CEST to 02:00 CET.
constexpr int64_t kSpringForwardUtc = 1711846800;
constexpr int64_t kFallBackUtc = 1729990800;

TEST_F(WarsawTime, DateTimeKnownValues) {
  EXPECT_EQ(EncodeDateTime(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDateTime(1899, 12, 31, 12), 1.5);
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6), -1.25);
  EXPECT_EQ(EncodeDateTime(2000, 1, 1), 36526.0);
  // 1970-01-01 00:00 UTC is 01:00 in Warsaw (CET).
  EXPECT_DOUBLE_EQ(UnixToDateTime(0), 25569.0 + 1.0 / 24);
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(1970, 1, 1, 1)), 0);
  // Summer: 2024-07-01 12:00 CEST is 10:00 UTC.
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2024, 7, 1, 12)), 1719828000LL * 1000);
  EXPECT_EQ(DateTimeText(EncodeDateTime(2024, 7, 1, 12, 5, 9, 999)), "2024-07-01 12:05:09");
}

TEST_F(WarsawTime, DecodeGivesPartsAndWeekday) {
  const DateTimeParts p = DecodeDateTime(EncodeDateTime(2024, 2, 29, 23, 59, 58, 7));
  EXPECT_EQ(p.year, 2024);
  EXPECT_EQ(p.month, 2);
  EXPECT_EQ(p.day, 29);
  EXPECT_EQ(p.hour, 23);
  EXPECT_EQ(p.minute, 59);
  EXPECT_EQ(p.second, 58);
  EXPECT_EQ(p.ms, 7);
  EXPECT_EQ(p.day_of_week, 5);                                             // Thursday, 1 = Sunday
  EXPECT_EQ(DecodeDateTime(EncodeDateTime(1899, 12, 30)).day_of_week, 7);  // Saturday
  EXPECT_EQ(DecodeDateTime(EncodeDateTime(1899, 12, 29, 6)).hour, 6);
  EXPECT_EQ(DecodeDateTime(EncodeDateTime(1899, 12, 29, 6)).day, 29);
}

TEST_F(WarsawTime, EncodeRejectsImpossibleDates) {
  EXPECT_THROW(EncodeDateTime(2023, 2, 29), EVTXBase);
  EXPECT_THROW(EncodeDateTime(2024, 13, 1), EVTXBase);
  EXPECT_THROW(EncodeDateTime(2024, 1, 1, 24), EVTXBase);
  EXPECT_THROW(DecodeDateTime(std::numeric_limits<double>::quiet_NaN()), EVTXBase);
}

TEST_F(WarsawTime, WholeMillisecondsRoundTripExactly) {
  // Odd millisecond steps over four hours around each clock change and an ordinary night.
  for (int64_t base : {int64_t{1700000000}, kSpringForwardUtc - 7200, kFallBackUtc - 7200}) {
    for (int64_t step = 0; step < 20000; ++step) {
      const int64_t ms = base * 1000 + step * 719;
      const TDateTime value = UnixToDateTime(ms);
      const DateTimeParts p = DecodeDateTime(value);
      const TDateTime again =
          EncodeDateTime(p.year, p.month, p.day, p.hour, p.minute, p.second, p.ms);
      ASSERT_EQ(again, value) << ms;  // bit-exact
      // The second pass through the repeated hour reads as the first one.
      const bool second_pass = ms >= kFallBackUtc * 1000 && ms < (kFallBackUtc + 3600) * 1000;
      ASSERT_EQ(DateTimeToUnix(value), second_pass ? ms - 3600 * 1000 : ms) << ms;
    }
  }
}

TEST_F(WarsawTime, DaylightSavingDays) {
  // 01:59:59.999 CET, then the clocks jump to 03:00 CEST.
  EXPECT_EQ(DateTimeText(UnixToDateTime(kSpringForwardUtc * 1000 - 1)), "2024-03-31 01:59:59");
  EXPECT_EQ(DateTimeText(UnixToDateTime(kSpringForwardUtc * 1000)), "2024-03-31 03:00:00");
  // A wall-clock time in the skipped hour moves forward by the gap.
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2024, 3, 31, 2, 30)), (kSpringForwardUtc + 1800) * 1000);
  // The repeated hour: 02:30 happens twice; the earlier (summer-time) moment is taken.
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2024, 10, 27, 2, 30)), (kFallBackUtc - 1800) * 1000);
  EXPECT_EQ(DateTimeText(UnixToDateTime((kFallBackUtc + 1800) * 1000)), "2024-10-27 02:30:00");
  // A day of 23 hours and a day of 25 hours, measured between local midnights.
  EXPECT_EQ(
      DateTimeToUnix(EncodeDateTime(2024, 4, 1)) - DateTimeToUnix(EncodeDateTime(2024, 3, 31)),
      23 * 3600 * 1000);
  EXPECT_EQ(
      DateTimeToUnix(EncodeDateTime(2024, 10, 28)) - DateTimeToUnix(EncodeDateTime(2024, 10, 27)),
      25 * 3600 * 1000);
}

TEST_F(WarsawTime, DosTimes) {
  // 2024-07-01 12:34:57 CEST: seconds go in 2-second steps.
  const int64_t t = 1719830097;
  const int32_t dos = UnixToDosTime(t);
  const uint32_t expected =
      ((2024u - 1980) << 25) | (7u << 21) | (1u << 16) | (12u << 11) | (34u << 5) | (57u / 2);
  EXPECT_EQ(static_cast<uint32_t>(dos), expected);
  EXPECT_EQ(DosTimeToUnix(static_cast<uint32_t>(dos)), t - 1);
  // Winter time: 1980-01-01 00:00 CET is the first DOS time.
  EXPECT_EQ(UnixToDosTime(315529200), (0 << 25) | (1 << 21) | (1 << 16));
  EXPECT_EQ(UnixToDosTime(315529199), -1);   // 1979
  EXPECT_EQ(UnixToDosTime(4354819200), -1);  // 2108
  // Years from 2044 on use the top bit; the value must still come back.
  const int32_t late = UnixToDosTime(2500000000);
  EXPECT_LT(late, 0);
  EXPECT_NE(late, -1);
  EXPECT_EQ(DosTimeToUnix(static_cast<uint32_t>(late)), 2500000000);
  // Impossible fields.
  EXPECT_EQ(DosTimeToUnix(0), -1);                                       // month 0
  EXPECT_EQ(DosTimeToUnix((44u << 25) | (2u << 21) | (30u << 16)), -1);  // 30 February
  EXPECT_EQ(DosTimeToUnix((44u << 25) | (1u << 21) | (1u << 16) | (24u << 11)), -1);
  EXPECT_EQ(DosTimeToUnix((44u << 25) | (1u << 21) | (1u << 16) | 30u), -1);  // 60 seconds
}

// The conversions keep the zone's offsets between calls; they must agree with the C library at
// every moment of a year, second by second around each change, also in zones whose clocks move
// by half an hour (Lord Howe) or at a quarter to the hour (Chatham), and after a zone change.
TEST(LocalTimeMemo, AgreesWithTheLibraryThroughAYearOfChanges) {
  auto check = [](int64_t t) {
    const time_t moment = static_cast<time_t>(t);
    struct tm expected {};
    ASSERT_TRUE(localtime_r(&moment, &expected));
    const DateTimeParts got = DecodeDateTime(UnixToDateTime(t * 1000));
    ASSERT_EQ(std::vector<int>({got.year, got.month, got.day, got.hour, got.minute, got.second}),
              std::vector<int>({expected.tm_year + 1900, expected.tm_mon + 1, expected.tm_mday,
                                expected.tm_hour, expected.tm_min, expected.tm_sec}))
        << std::getenv("TZ") << " at " << t;
    // Back from the wall clock: the same moment, or the earlier pass of a repeated time.
    const int64_t back = DateTimeToUnix(EncodeDateTime(got.year, got.month, got.day, got.hour,
                                                       got.minute, got.second)) /
                         1000;
    ASSERT_LE(back, t) << std::getenv("TZ") << " at " << t;
    if (back == t) return;
    const time_t earlier = static_cast<time_t>(back);
    struct tm first {};
    ASSERT_TRUE(localtime_r(&earlier, &first));
    ASSERT_EQ(
        std::vector<int>({first.tm_hour, first.tm_min, first.tm_sec, first.tm_mday}),
        std::vector<int>({expected.tm_hour, expected.tm_min, expected.tm_sec, expected.tm_mday}))
        << std::getenv("TZ") << " at " << t << ": " << back << " is not the same wall time";
  };
  for (const char* zone : {"Europe/Warsaw", "Australia/Lord_Howe", "Pacific/Chatham", "UTC"}) {
    ::vtx::testing::ScopedTimeZone scoped(zone);
    constexpr int64_t kStep = 433;
    for (int64_t t = 1704067200; t < 1735689600; t += kStep) {
      check(t);
      if (::testing::Test::HasFatalFailure()) return;
      const time_t a = static_cast<time_t>(t), b = static_cast<time_t>(t + kStep);
      struct tm ta {
      }, tb{};
      localtime_r(&a, &ta);
      localtime_r(&b, &tb);
      if (ta.tm_gmtoff == tb.tm_gmtoff) continue;
      for (int64_t u = t + 1; u < t + kStep; ++u) {
        check(u);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

TEST(SystemTimeForm, UtcFieldsAndRoundTrip) {
  const SystemTime t = UnixToSystemTime(1719828000123);  // 2024-07-01 10:00:00.123 UTC, Monday
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 7);
  EXPECT_EQ(t.day, 1);
  EXPECT_EQ(t.day_of_week, 1);
  EXPECT_EQ(t.hour, 10);
  EXPECT_EQ(t.minute, 0);
  EXPECT_EQ(t.second, 0);
  EXPECT_EQ(t.milliseconds, 123);
  EXPECT_EQ(SystemTimeToUnix(t), 1719828000123);
  EXPECT_EQ(UnixToSystemTime(0).day_of_week, 4);  // Thursday
  EXPECT_EQ(UnixToSystemTime(-1).year, 1969);
  EXPECT_EQ(SystemTimeToUnix(UnixToSystemTime(-1000)), -1000);  // 1969-12-31 23:59:59
  SystemTime bad = t;
  bad.month = 13;
  EXPECT_EQ(SystemTimeToUnix(bad), -1);
  bad = t;
  bad.milliseconds = 1000;
  EXPECT_EQ(SystemTimeToUnix(bad), -1);
}

}  // namespace
}  // namespace vtx
