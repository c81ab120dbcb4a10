#include "server/app/console_date_ranges.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vtx {
namespace {

std::string Day(TDateTime value) {
  return DateTimeText(value).substr(0, 10);
}

TEST(ConsoleDateRanges, EachRangeHasItsBoundsAtTheEdgesOfMonthsAndWeeks) {
  struct Case {
    const char* name;
    TDateTime now;
    const char* range;
    const char* from;  // the first day in the range
    const char* to;    // the first day after it
  } cases[] = {
      // Friday, New Year's Day: the week began in the old year.
      {"new year", EncodeDateTime(2027, 1, 1, 10, 0), "this_month", "2027-01-01", "2027-02-01"},
      {"new year", EncodeDateTime(2027, 1, 1, 10, 0), "last_month", "2026-12-01", "2027-01-01"},
      {"new year", EncodeDateTime(2027, 1, 1, 10, 0), "this_week", "2026-12-28", "2027-01-04"},
      {"new year", EncodeDateTime(2027, 1, 1, 10, 0), "last_week", "2026-12-21", "2026-12-28"},
      {"new year", EncodeDateTime(2027, 1, 1, 10, 0), "last_two_weeks", "2026-12-14", "2026-12-28"},
      {"new year", EncodeDateTime(2027, 1, 1, 10, 0), "yesterday", "2026-12-31", "2027-01-01"},
      {"new year", EncodeDateTime(2027, 1, 1, 10, 0), "today", "2027-01-01", "2027-01-02"},
      {"new year", EncodeDateTime(2027, 1, 1, 10, 0), "last_7_days", "2026-12-26", "2027-01-02"},
      {"new year", EncodeDateTime(2027, 1, 1, 10, 0), "last_14_days", "2026-12-19", "2027-01-02"},
      {"new year", EncodeDateTime(2027, 1, 1, 10, 0), "last_30_days", "2026-12-03", "2027-01-02"},
      // Sunday, a minute before midnight, in a leap year's March: still the week of Monday 26th.
      {"leap sunday", EncodeDateTime(2024, 3, 3, 23, 59), "this_week", "2024-02-26", "2024-03-04"},
      {"leap sunday", EncodeDateTime(2024, 3, 3, 23, 59), "last_month", "2024-02-01", "2024-03-01"},
      {"leap sunday", EncodeDateTime(2024, 3, 3, 23, 59), "tomorrow", "2024-03-04", "2024-03-05"},
      {"leap sunday", EncodeDateTime(2024, 3, 3, 23, 59), "next_7_days", "2024-03-03",
       "2024-03-10"},
      {"leap sunday", EncodeDateTime(2024, 3, 3, 23, 59), "next_30_days", "2024-03-03",
       "2024-04-02"},
      // Monday at midnight: a new week; December's next month is January.
      {"monday", EncodeDateTime(2027, 1, 4), "this_week", "2027-01-04", "2027-01-11"},
      {"monday", EncodeDateTime(2027, 1, 4), "last_week", "2026-12-28", "2027-01-04"},
      {"december", EncodeDateTime(2026, 12, 31, 12), "this_month", "2026-12-01", "2027-01-01"},
  };
  for (const Case& c : cases) {
    std::optional<DateRange> range = DateRangeNamed(c.range);
    ASSERT_TRUE(range) << c.range;
    DateBounds bounds = BoundsOf(*range, c.now);
    EXPECT_EQ(Day(bounds.from), c.from) << c.name << " " << c.range;
    EXPECT_EQ(Day(bounds.to), c.to) << c.name << " " << c.range;
    EXPECT_DOUBLE_EQ(bounds.from, std::floor(bounds.from)) << c.name << " " << c.range;
  }
}

TEST(ConsoleDateRanges, AnyFutureDateBeginsNowAndTheLastDayEndsAtMidnight) {
  const TDateTime now = EncodeDateTime(2027, 1, 2, 11, 30);
  DateBounds future = BoundsOf(DateRange::kFuture, now);
  EXPECT_FALSE(future.Contains(now - 1.0 / 1440));
  EXPECT_TRUE(future.Contains(now));
  EXPECT_TRUE(future.Contains(EncodeDateTime(2099, 12, 31)));
  DateBounds today = BoundsOf(DateRange::kToday, now);
  EXPECT_TRUE(today.Contains(EncodeDateTime(2027, 1, 2, 23, 59, 59, 999)));
  EXPECT_FALSE(today.Contains(EncodeDateTime(2027, 1, 3)));
}

TEST(ConsoleDateRanges, ARequestNamesEveryChoiceAndNothingElse) {
  for (const DateRangeChoice& c : DateRangeChoices()) EXPECT_EQ(DateRangeNamed(c.name), c.range);
  EXPECT_FALSE(DateRangeNamed("next_year"));
  EXPECT_FALSE(DateRangeNamed(""));
}

}  // namespace
}  // namespace vtx
