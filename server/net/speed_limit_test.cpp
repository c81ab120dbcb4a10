/*
 * Checks SpeedLimitAt over a table of moments against a period across midnight, a daytime one and
 * one whose equal ends cover the whole day, each with a different exception rule.
 */
#include "server/net/speed_limit.h"

#include <gtest/gtest.h>

#include "base/date_time.h"

namespace vtx {
namespace {

TEST(SpeedLimit, PeriodAndExceptionDays) {
  TSpeedLimit night{4000, 22.0 / 24, 6.0 / 24, slExceptWeekend};
  TSpeedLimit day{4000, 6.0 / 24, 18.0 / 24, slExceptSunday};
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
  // Equal ends put these two inside the period, so the 0 comes from the limit itself not being
  // positive.
  EXPECT_EQ(SpeedLimitAt(TSpeedLimit{0, 0, 0, 0}, EncodeDateTime(2024, 6, 4, 12)), 0);
  EXPECT_EQ(SpeedLimitAt(TSpeedLimit{-5, 0, 0, 0}, EncodeDateTime(2024, 6, 4, 12)), 0);
}

}  // namespace
}  // namespace vtx
