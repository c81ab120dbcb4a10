/*
 * Checks next terms against fixed dates and captions against exact texts. The term table passes
 * both the start date and the current time, so its results do not depend on the day the tests run.
 * One test uses the real clock and therefore checks a range instead of a value. Refusals are
 * recognised by their message.
 */
#include "server/model/server_schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/model/model_test_support.h"

namespace vtx {
namespace {

using ::testing::HasSubstr;
using testing_support::D;

// The default time, 8.0 / 24 of a day, is 08:00; the cases with 0.125 mean 03:00.
ServerSchedule Schedule(uint8_t kind, int32_t data, TDateTime time = 8.0 / 24) {
  return {kind, data, time};
}

// One row of the table. For every 3 days from 1 January, the series runs 1, 4, 7 January at 08:00;
// asked on 5 January at 10:00, it gives the 7th.
struct NextCase {
  const char* what;
  ServerSchedule schedule;
  TDateTime from;
  TDateTime now;
  TDateTime term;
};

class ScheduleNextTermTable : public ::testing::TestWithParam<NextCase> {};

TEST_P(ScheduleNextTermTable, GivesTheFirstTermAfterNow) {
  const NextCase& c = GetParam();
  // The texts are compared first so that a failure shows readable dates.
  EXPECT_EQ(DateTimeText(ScheduleNextTerm(c.schedule, c.from, c.now)), DateTimeText(c.term))
      << c.what;
  // The exact comparison also catches a difference too small to appear in the text.
  EXPECT_EQ(ScheduleNextTerm(c.schedule, c.from, c.now), c.term) << c.what;
}

// 2024-01-01 is a Monday.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, ScheduleNextTermTable,
    ::testing::Values(
        NextCase{"daily asked before its hour: still tomorrow", Schedule(ssDaily, 1),
                 D(2024, 1, 1, 7), D(2024, 1, 1, 7), D(2024, 1, 2, 8)},
        NextCase{"daily asked after its hour", Schedule(ssDaily, 1), D(2024, 1, 1, 9),
                 D(2024, 1, 1, 9), D(2024, 1, 2, 8)},
        NextCase{"every 5 hours from yesterday 08:00", Schedule(ssEveryNHours, 5), D(2024, 1, 1, 7),
                 D(2024, 1, 1, 7), D(2024, 1, 1, 9)},
        NextCase{"every 5 hours asked after the start", Schedule(ssEveryNHours, 5),
                 D(2024, 1, 1, 9, 30), D(2024, 1, 1, 9, 30), D(2024, 1, 1, 13)},
        NextCase{"every 3 days", Schedule(ssEveryNDays, 3), D(2024, 1, 1), D(2024, 1, 5, 10),
                 D(2024, 1, 7, 8)},
        NextCase{"weekdays, empty mask: eight days a step", Schedule(ssWeekdays, 0),
                 D(2024, 1, 1, 7), D(2024, 1, 1, 7), D(2024, 1, 9, 8)},
        NextCase{"Monday and Friday asked on a Tuesday", Schedule(ssWeekdays, 0b10001),
                 D(2024, 1, 2, 12), D(2024, 1, 2, 12), D(2024, 1, 5, 8)},
        NextCase{"an old from still gives the first term after now", Schedule(ssDaily, 1, 0.125),
                 D(2020, 6, 1, 17), D(2024, 1, 1, 2), D(2024, 1, 1, 3)},
        NextCase{"from 0 counts from today", Schedule(ssDaily, 1, 0.125), 0, D(2024, 1, 1, 2),
                 D(2024, 1, 2, 3)},
        NextCase{"the time's date part is ignored", Schedule(ssDaily, 1, D(2010, 5, 5, 3)),
                 D(2024, 1, 1), D(2024, 1, 1, 2), D(2024, 1, 2, 3)},
        NextCase{"the update check's 03:00 across the spring night", Schedule(ssDaily, 1, 0.125),
                 D(2024, 3, 30, 3), D(2024, 3, 30, 3), D(2024, 3, 31, 3)}));

TEST(ScheduleNextTerm, RefusesUnknownKindsAndEndlessSteps) {
  try {
    // Kind 4 is the first value above MaxServerScheduleKind.
    ScheduleNextTerm(Schedule(4, 1), D(2024, 1, 1), D(2024, 1, 1));
    FAIL();
  } catch (const ETaskException& e) {
    EXPECT_STREQ(e.what(), "Niewłaściwy parametr 4 podczas ustalania terminu.");
  }
  // A step of zero or less would never move the series past the current time, so it must raise
  // instead of looping.
  for (auto [kind, data] : {std::pair{ssEveryNDays, 0}, {ssEveryNHours, 0}, {ssEveryNHours, -2}}) {
    try {
      ScheduleNextTerm(Schedule(kind, data), D(2024, 1, 1), D(2024, 1, 1));
      FAIL() << int(kind);
    } catch (const ETaskException& e) {
      EXPECT_THAT(e.what(), HasSubstr("większy od zera"));
    }
  }
}

TEST(ScheduleNextTerm, WithTheClockLiesAhead) {
  const TDateTime now = Now();
  const TDateTime term = ScheduleNextTerm(Schedule(ssEveryNHours, 1), now);
  EXPECT_GT(term, now);
  // The first hourly term is at most one hour ahead of the clock read inside the call, and this
  // later reading can only widen the bound. The extra 1e-6 of a day, about 0.09 seconds, absorbs
  // rounding.
  EXPECT_LE(term, Now() + 1.0 / 24 + 1e-6);
}

TEST(ScheduleCaption, ForEveryKind) {
  // The daily caption ignores data, here 7.
  EXPECT_EQ(ScheduleCaption(Schedule(ssDaily, 7)), "Codziennie, o godz.: 08:00");
  EXPECT_EQ(ScheduleCaption(Schedule(ssEveryNDays, 1)), "Codziennie, o godz.: 08:00");
  EXPECT_EQ(ScheduleCaption(Schedule(ssEveryNDays, 3, D(1899, 12, 30, 21, 5))),
            "Co 3 dni, o godz.: 21:05");
  EXPECT_EQ(ScheduleCaption(Schedule(ssEveryNHours, 5)), "Co 5 godz.");
  // Bits 0, 2 and 6 are set: Monday, Wednesday and Sunday. The space before the comma belongs to
  // the last day.
  EXPECT_EQ(ScheduleCaption(Schedule(ssWeekdays, 0b1000101, D(1899, 12, 30, 7, 30))),
            "Pn Śr Ni , o godz.: 07:30");
  // An empty mask names no day, so the caption starts at the comma.
  EXPECT_EQ(ScheduleCaption(Schedule(ssWeekdays, 0)), ", o godz.: 08:00");
  EXPECT_EQ(ScheduleCaption(Schedule(9, 1)), "");
}

TEST(ScheduleCaption, OfATaskInTheTaskTable) {
  TTask task;
  EXPECT_EQ(TaskScheduleCaption(task), "Na żądanie");
  task.ScheduleType = stDaily;
  // The extra millisecond must not show, since the caption stops at minutes.
  task.NextTerm = D(2024, 1, 1, 6, 15, 0, 1);
  task.BackOnShutdown = bsAlways;
  EXPECT_EQ(TaskScheduleCaption(task), "Codziennie, o godz.: 06:15, +Przy zamykaniu systemu (2)");
  task.ScheduleType = stEveryNHours;
  task.ScheduleData = 4;
  task.BackOnShutdown = bsOff;
  EXPECT_EQ(TaskScheduleCaption(task), "Co 4 godz.");
  task.ScheduleType = stWeekdays;
  // Bit 5 is Saturday, "So".
  task.ScheduleData = 0b0100000;
  EXPECT_EQ(TaskScheduleCaption(task), "So , o godz.: 06:15");
}

TEST(ServerSchedule, DefaultsAndSize) {
  const ServerSchedule s;
  EXPECT_EQ(s.kind, ssDaily);
  EXPECT_EQ(s.data, 1);
  // A time without a date falls on day zero, 1899-12-30.
  EXPECT_EQ(DateTimeText(s.time), "1899-12-30 08:00:00");
}

}  // namespace
}  // namespace vtx
