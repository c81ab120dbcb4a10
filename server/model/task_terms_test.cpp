/*
 * Checks term series, station summaries, identities, the periodic-full rule and archive names.
 * Series results are compared with literal dates and also with StepByStep, a slow version that
 * walks one term at a time and so confirms the arithmetic shortcuts. Tests that read the clock or
 * depend on daylight saving use the WarsawTime fixture. Those that involve today's date take the
 * clock before and after the call and accept either day.
 */
#include "server/model/task_terms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "server/model/model_test_support.h"

namespace vtx {
namespace {

using ::testing::HasSubstr;
using testing_support::D;
using testing_support::WarsawTime;

constexpr int64_t kDayMs = 86'400'000;

// The series exactly as the rule reads, one step at a time, for comparison.
struct Reference {
  TDateTime term;
  int32_t count;
};
// Keeps the sum in whole milliseconds, as the tested code does, so results can be compared
// exactly. It takes the weekday from DecodeDateTime and not from the arithmetic under test.
Reference StepByStep(int kind, int32_t data, TDateTime now, TDateTime start) {
  if (kind == 0) return {start, -1};
  int64_t ms = std::llround(start * kDayMs);
  // Starts at -1 because the first step takes it to 0: a first term already after `now` means
  // nothing was passed over.
  int32_t count = -1;
  do {
    if (kind == 1) ms += kDayMs;
    if (kind == 2) ms += int64_t{data} * kDayMs;
    if (kind == 3) ms += int64_t{data} * 3'600'000;
    if (kind == 4) {
      ms += kDayMs;
      // With an empty mask none of the seven checks breaks off, so the step is 1 + 7 = 8 days.
      for (int i = 0; i < 7; ++i) {
        const int monday_based =
            (DecodeDateTime(static_cast<double>(ms) / kDayMs).day_of_week + 5) % 7;
        if (data & (1 << monday_based)) break;
        ms += kDayMs;
      }
    }
    ++count;
  } while (static_cast<double>(ms) / kDayMs <= now);
  return {static_cast<double>(ms) / kDayMs, count};
}

struct TermCase {
  const char* what;
  int kind;
  int32_t data;
  // A term is counted from here but this moment is never one itself, even when it still lies ahead
  // of `now`.
  TDateTime start;
  TDateTime now;
  TDateTime term;
  // The terms passed over. Hourly from 1990-01-01 to 2024-01-01 spans 12,418 days × 24 = 298,032
  // terms; two weekdays over the 1,253 weeks from 2000-01-03 to 2024-01-08 give 2,506.
  int32_t count;
};

// Runs in Warsaw time so that the rows around the clock changes of March and October 2024 show
// that terms follow the wall clock.
class NextTermFromTable : public WarsawTime, public ::testing::WithParamInterface<TermCase> {};

TEST_P(NextTermFromTable, GivesTheFirstTermAfterNowAndTheTermsPassedOver) {
  const TermCase& c = GetParam();
  // A value no row expects, so a call that leaves `count` untouched fails.
  int32_t count = 12345;
  const TDateTime term = NextTermFrom(c.kind, c.data, &count, c.now, c.start);
  // Compared as text first because a failure then shows a readable date; the comparison of the
  // numbers follows.
  EXPECT_EQ(DateTimeText(term), DateTimeText(c.term)) << c.what;
  EXPECT_DOUBLE_EQ(term, c.term) << c.what;
  EXPECT_EQ(count, c.count) << c.what;
  if (c.kind != 0) {
    const Reference ref = StepByStep(c.kind, c.data, c.now, c.start);
    // Exact equality is meant: both sides divide a whole number of milliseconds by the same
    // constant.
    EXPECT_EQ(term, ref.term) << c.what;
    EXPECT_EQ(count, ref.count) << c.what;
  }
}

// 2024-01-01 is a Monday. Weekday masks: bit 0 Monday … bit 6 Sunday.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, NextTermFromTable,
    ::testing::Values(
        TermCase{"on demand returns its start", 0, 0, D(2024, 1, 1, 8), D(2024, 2, 1),
                 D(2024, 1, 1, 8), -1},
        TermCase{"daily, start still ahead: one step all the same", 1, 0, D(2024, 1, 1, 8),
                 D(2024, 1, 1, 7), D(2024, 1, 2, 8), 0},
        TermCase{"daily, four terms passed", 1, 0, D(2024, 1, 1, 8), D(2024, 1, 5, 9),
                 D(2024, 1, 6, 8), 4},
        TermCase{"daily, now on a term: strictly after", 1, 0, D(2024, 1, 1, 8), D(2024, 1, 3, 8),
                 D(2024, 1, 4, 8), 2},
        TermCase{"daily, one ms before a term", 1, 0, D(2024, 1, 1, 8),
                 D(2024, 1, 3, 7, 59, 59, 999), D(2024, 1, 3, 8), 1},
        TermCase{"daily, a few microseconds before a term", 1, 0, D(2024, 1, 1, 8),
                 D(2024, 1, 3, 8) - 1e-10, D(2024, 1, 3, 8), 1},
        TermCase{"every 3 days", 2, 3, D(2024, 1, 1, 8), D(2024, 1, 10, 8), D(2024, 1, 13, 8), 3},
        TermCase{"every 5 hours, start ahead", 3, 5, D(2024, 1, 1, 8), D(2024, 1, 1, 7),
                 D(2024, 1, 1, 13), 0},
        TermCase{"every 5 hours across midnight", 3, 5, D(2024, 1, 1, 8), D(2024, 1, 2, 9, 30),
                 D(2024, 1, 2, 14), 5},
        TermCase{"every 36 hours", 3, 36, D(2024, 1, 1), D(2024, 1, 3), D(2024, 1, 4), 1},
        TermCase{"Monday+Wednesday from a Monday", 4, 0b101, D(2024, 1, 1, 8), D(2024, 1, 1, 9),
                 D(2024, 1, 3, 8), 0},
        TermCase{"Monday+Wednesday a week later", 4, 0b101, D(2024, 1, 1, 8), D(2024, 1, 8, 9),
                 D(2024, 1, 10, 8), 2},
        TermCase{"Sunday only from a Monday", 4, 0b1000000, D(2024, 1, 1, 8), D(2024, 1, 1, 9),
                 D(2024, 1, 7, 8), 0},
        TermCase{"every weekday is daily", 4, 0x7F, D(2024, 1, 1, 8), D(2024, 1, 5, 9),
                 D(2024, 1, 6, 8), 4},
        TermCase{"bits above Sunday are ignored", 4, 0x80 | 0b1, D(2024, 1, 1, 8), D(2024, 1, 1, 9),
                 D(2024, 1, 8, 8), 0},
        TermCase{"empty mask: eight days a step", 4, 0, D(2024, 1, 1, 8), D(2024, 1, 1, 9),
                 D(2024, 1, 9, 8), 0},
        TermCase{"empty mask, two steps passed", 4, 0, D(2024, 1, 1, 8), D(2024, 1, 20),
                 D(2024, 1, 25, 8), 2},
        TermCase{"end of January", 1, 0, D(2024, 1, 31, 8), D(2024, 1, 31, 9), D(2024, 2, 1, 8), 0},
        TermCase{"into a leap day", 1, 0, D(2024, 2, 28, 8), D(2024, 2, 28, 9), D(2024, 2, 29, 8),
                 0},
        TermCase{"no leap day in 2023", 1, 0, D(2023, 2, 28, 8), D(2023, 2, 28, 9),
                 D(2023, 3, 1, 8), 0},
        TermCase{"30 days from January 31st", 2, 30, D(2024, 1, 31, 8), D(2024, 2, 1),
                 D(2024, 3, 1, 8), 0},
        TermCase{"every 24 hours over the year end", 3, 24, D(2023, 12, 31, 22),
                 D(2023, 12, 31, 23), D(2024, 1, 1, 22), 0},
        TermCase{"weekdays over a month end", 4, 0b10000, D(2024, 4, 26, 8), D(2024, 4, 27),
                 D(2024, 5, 3, 8), 0},
        TermCase{"spring forward: daily keeps 08:00", 1, 0, D(2024, 3, 30, 8),
                 D(2024, 3, 31, 8, 30), D(2024, 4, 1, 8), 1},
        TermCase{"spring forward: hourly counts wall-clock hours", 3, 1, D(2024, 3, 31, 1),
                 D(2024, 3, 31, 3), D(2024, 3, 31, 4), 2},
        TermCase{"fall back: daily keeps 02:30", 1, 0, D(2024, 10, 26, 2, 30),
                 D(2024, 10, 27, 2, 45), D(2024, 10, 28, 2, 30), 1},
        TermCase{"fall back: weekdays keep their hour", 4, 0b1000000, D(2024, 10, 20, 2, 30),
                 D(2024, 10, 21), D(2024, 10, 27, 2, 30), 0},
        TermCase{"years of hourly terms at once", 3, 1, D(1990, 1, 1), D(2024, 1, 1, 0, 30),
                 D(2024, 1, 1, 1), 298032},
        TermCase{"years of weekday terms at once", 4, 0b101, D(2000, 1, 3, 8), D(2024, 1, 8, 9),
                 D(2024, 1, 10, 8), 2506}));

TEST(NextTermFrom, AgreesWithTheStepByStepRuleOverAGrid) {
  // The second start carries millisecond 1, so the grid also covers series with the exact-time
  // flag; the third is a leap day.
  const TDateTime starts[] = {D(2024, 1, 1, 8), D(2023, 12, 29, 23, 15, 0, 1), D(2020, 2, 29, 0)};
  // -1 puts `now` before the start and 0 right on it. The gaps of 45.25 days and more take the
  // weekday series through its skipping of whole weeks, which begins above 14 days.
  const TDateTime gaps[] = {-1.0, 0.0, 0.04, 0.5, 1.0, 2.999, 6.5, 13.0, 45.25, 400.0, 3000.1};
  const int32_t steps[] = {1, 2, 3, 5, 7, 24, 36, 999};
  const int32_t masks[] = {0, 1, 0b101, 0b1000001, 0x7F, 0b0101010, 0b0011000};
  for (TDateTime start : starts) {
    for (TDateTime gap : gaps) {
      const TDateTime now = start + gap;
      for (int kind = 1; kind <= 4; ++kind) {
        // Kinds 1 to 3 take the 8 steps and kind 4 the 7 masks, 31 pairs in all; with 3 starts and
        // 11 gaps that makes 1,023 comparisons. Kind 1 ignores its data and gives the same result
        // eight times.
        for (int32_t data : kind == 4 ? std::vector<int32_t>(std::begin(masks), std::end(masks))
                                      : std::vector<int32_t>(std::begin(steps), std::end(steps))) {
          int32_t count = 0;
          const TDateTime term = NextTermFrom(kind, data, &count, now, start);
          const Reference ref = StepByStep(kind, data, now, start);
          ASSERT_EQ(term, ref.term) << kind << " " << data << " " << gap;
          ASSERT_EQ(count, ref.count) << kind << " " << data << " " << gap;
        }
      }
    }
  }
}

// The term moves by exactly one day on the wall clock while the real time between the two is
// shorter, so both are checked.
TEST_F(WarsawTime, DailyTermsKeepTheirWallClockHourWhileTheRealGapChanges) {
  const TDateTime before = D(2024, 3, 30, 8);
  const TDateTime after = NextTermFrom(1, 0, nullptr, D(2024, 3, 30, 9), before);
  EXPECT_EQ(DecodeDateTime(after).hour, 8);
  // The night of the change is an hour short.
  EXPECT_EQ(DateTimeToUnix(after) - DateTimeToUnix(before), 23 * 3'600'000);
}

TEST_F(WarsawTime, AMissingHourOfTheSpringNightIsPassedByTheClock) {
  // 01:00 UTC on 2024-03-31 is 03:00 in Warsaw: the term 02:30 never shows on a clock and is
  // passed by now.
  const TDateTime now = UnixToDateTime(int64_t{1711846800} * 1000);
  EXPECT_EQ(DateTimeText(now), "2024-03-31 03:00:00");
  int32_t count = 0;
  // The term of 31 March 02:30 is at or before 03:00 as a number, so it counts as passed and the
  // next one is 1 April.
  EXPECT_EQ(NextTermFrom(1, 0, &count, now, D(2024, 3, 30, 2, 30)), D(2024, 4, 1, 2, 30));
  EXPECT_EQ(count, 1);
}

TEST_F(WarsawTime, ZeroStartIsTodayAndZeroNowIsTheClock) {
  int32_t count = 99;
  const TDateTime before = Now();
  const TDateTime term = NextTermFrom(1, 0, &count, 0, 0);
  const TDateTime after = Now();
  // Today 00:00 plus one day, unless the day turned during the call.
  EXPECT_TRUE(term == std::floor(before) + 1 || term == std::floor(after) + 1);
  EXPECT_EQ(count, 0);
  // A zero start is replaced by today before the kind is looked at, so even a task on demand gets
  // today's date and not 0.
  EXPECT_EQ(NextTermFrom(0, 0, &count, 0, 0), std::floor(Now()));
  EXPECT_EQ(count, -1);
}

TEST_F(WarsawTime, NextTermOfIsTheFirstTermAfterTheClock) {
  TTask task;
  task.ScheduleType = stEveryNHours;
  task.ScheduleData = 7;
  task.NextTerm = D(2024, 1, 1, 8);
  const TDateTime now = Now();
  const TDateTime term = NextTermOf(task);
  EXPECT_GT(term, now);
  // The first term after `now` is at most one step of 7 hours away. The margin of 1e-6 days, about
  // 86 ms, allows for the clock running on between the two readings.
  EXPECT_LE(term, now + 7.0 / 24 + 1e-6);
  // Whole hours added to 08:00 stay on the full hour.
  EXPECT_EQ(DecodeDateTime(term).minute, 0);
}

TEST(NextTermFrom, RefusesAKindAboveFour) {
  // Any value but -1 would do: the check after the throw shows that `count` is reset before the
  // kind is refused.
  int32_t count = 7;
  try {
    NextTermFrom(5, 1, &count, D(2024, 1, 1), D(2024, 1, 1));
    FAIL();
  } catch (const ETaskException& e) {
    EXPECT_STREQ(e.what(), "Niewłaściwy parametr 5 podczas ustalania terminu.");
  }
  EXPECT_EQ(count, -1);
}

TEST(NextTermFrom, RefusesASeriesThatWouldNeverPassNow) {
  const TDateTime day = D(2024, 1, 1, 8);
  // Without the refusal a step of zero would divide by zero, and a negative one would lead away
  // from `now`.
  for (auto [kind, data] : {std::pair{2, 0}, {2, -3}, {3, 0}, {3, -1}}) {
    try {
      NextTermFrom(kind, data, nullptr, day + 1, day);
      FAIL() << kind << " " << data;
    } catch (const ETaskException& e) {
      EXPECT_THAT(e.what(), HasSubstr("Niewłaściwy krok terminu")) << kind << " " << data;
      EXPECT_THAT(e.what(), HasSubstr("większy od zera"));
    }
  }
  const TDateTime nan = std::numeric_limits<double>::quiet_NaN();
  const TDateTime inf = std::numeric_limits<double>::infinity();
  // The pairs are (now, start). Each has one valid side, so the refusal can be put down to the
  // other.
  for (auto [now, start] :
       {std::pair{day, nan}, {nan, day}, {inf, day}, {day, -1e300}, {day, 1e300}, {-5.0, day}}) {
    EXPECT_THROW(NextTermFrom(1, 0, nullptr, now, start), ETaskException) << now << " " << start;
  }
  // A term beyond the calendar is refused instead of wrapping.
  EXPECT_THROW(NextTermFrom(2, 2'000'000'000, nullptr, day, day), ETaskException);
  // On demand ignores its data.
  EXPECT_EQ(NextTermFrom(0, 0, nullptr, day + 1, day), day);
}

TEST(ExactTimeFlag, TheMillisecondFieldCarriesIt) {
  // The 17:45 of the date argument is dropped: the time comes from the start time alone.
  const TDateTime exact = ComposeNextTerm(D(2024, 5, 6, 17, 45), D(1899, 12, 30, 8, 30), true, 0);
  EXPECT_EQ(exact, D(2024, 5, 6, 8, 30, 0, 1));
  EXPECT_TRUE(ExactTimeOnly(exact));
  // The start time carries millisecond 1 itself, and passing false must clear it.
  const TDateTime loose = ComposeNextTerm(D(2024, 5, 6), D(1899, 12, 30, 8, 30, 0, 1), false, 0);
  EXPECT_EQ(loose, D(2024, 5, 6, 8, 30));
  EXPECT_FALSE(ExactTimeOnly(loose));
  // The flag is exactly 1, so another millisecond value does not set it.
  EXPECT_FALSE(ExactTimeOnly(D(2024, 5, 6, 8, 30, 0, 2)));
  EXPECT_FALSE(ExactTimeOnly(std::numeric_limits<double>::quiet_NaN()));
}

TEST(ExactTimeFlag, SurvivesEveryStepOfEveryKind) {
  const TDateTime start = D(2024, 1, 1, 8, 0, 0, 1);
  // Every step is a whole number of hours or days, so the millisecond of the start has to come
  // through each kind unchanged, also with an empty mask.
  for (auto [kind, data] : {std::pair{1, 0}, {2, 3}, {3, 1}, {3, 7}, {4, 0b1010101}, {4, 0}}) {
    for (TDateTime now : {D(2024, 1, 1, 9), D(2024, 6, 30, 23), D(2031, 3, 30, 2, 30)}) {
      const TDateTime term = NextTermFrom(kind, data, nullptr, now, start);
      EXPECT_TRUE(ExactTimeOnly(term)) << kind << " " << data << " " << DateTimeText(term);
    }
  }
}

TEST_F(WarsawTime, AnEmptyComposedTermTakesTheLastRunDateOrToday) {
  // Date and time of 0 compose to exactly 0. The date of the last run is taken then, without its
  // 19:05.
  EXPECT_EQ(ComposeNextTerm(0, 0, false, D(2023, 7, 8, 19, 5)), D(2023, 7, 8));
  const TDateTime today = std::floor(Now());
  const TDateTime composed = ComposeNextTerm(0, 0, false, 0);
  EXPECT_TRUE(composed == today || composed == std::floor(Now()));
  // The flag alone makes the value non-zero, so it stays.
  EXPECT_EQ(ComposeNextTerm(0, 0, true, D(2023, 7, 8)), D(1899, 12, 30, 0, 0, 0, 1));
}

// ---- Summary and look-up ---------------------------------------------------------------

TTask Named(const char* name, uint8_t kind, TDateTime last, TDateTime next, bool def = false) {
  // ScheduleData keeps its default, as neither the summary nor the look-up reads it.
  TTask task;
  task.TaskName = name;
  task.ScheduleType = kind;
  task.LastTerm = last;
  task.NextTerm = next;
  task.TaskDefault = def;
  return task;
}

// 2024-03-12 is a Tuesday.
TEST_F(WarsawTime, TheLatestTermAtOrBeforeNowKeepsTheSeriesRhythm) {
  struct Case {
    const char* what;
    uint8_t kind;
    int32_t data;
    TDateTime next_term;
    TDateTime expected;
  };
  // Each row can be traced from here. Every 4 hours with the next term at 16:00: 6.5 hours / 4 =
  // 1.625, rounded up to 2 periods, gives 08:00.
  const TDateTime now = D(2024, 3, 12, 9, 30);
  const Case cases[] = {
      {"daily", stDaily, 1, D(2024, 3, 14, 8, 0), D(2024, 3, 12, 8, 0)},
      {"every 3 days", stEveryNDays, 3, D(2024, 3, 14, 8, 0), D(2024, 3, 11, 8, 0)},
      {"every 4 hours", stEveryNHours, 4, D(2024, 3, 12, 16, 0), D(2024, 3, 12, 8, 0)},
      {"Mondays and Thursdays", stWeekdays, 0b1001, D(2024, 3, 14, 8, 0), D(2024, 3, 11, 8, 0)},
      {"Tuesdays, later today", stWeekdays, 0b10, D(2024, 3, 12, 20, 0), D(2024, 3, 5, 20, 0)},
      {"due already", stDaily, 1, D(2024, 3, 10, 8, 0), D(2024, 3, 10, 8, 0)},
  };
  for (const Case& c : cases) {
    TTask task;
    task.ScheduleType = c.kind;
    task.ScheduleData = c.data;
    task.NextTerm = c.next_term;
    // The periods are subtracted as fractions of a day, so the last bits may differ; 1e-6 days is
    // about 86 ms.
    EXPECT_NEAR(LatestTermAtOrBefore(task, now), c.expected, 1e-6) << c.what;
  }
  // Three ways of having no earlier term: no period at all, a mask without a weekday, and a period
  // of zero days.
  for (auto [kind, data] :
       {std::pair<uint8_t, int32_t>{stOnDemand, 0}, {stWeekdays, 0}, {stEveryNDays, 0}}) {
    TTask task;
    task.ScheduleType = kind;
    task.ScheduleData = data;
    task.NextTerm = D(2024, 3, 14, 8, 0);
    EXPECT_THROW(LatestTermAtOrBefore(task, now), ETaskException) << int{kind} << "/" << data;
  }
}

TEST(TermsInfoOf, SumsUpTheTasks) {
  const TTermsInfo empty = TermsInfoOf({});
  EXPECT_EQ(empty.LastTerm, 0);
  // Compared as bits, which pins the exact double that an empty list yields and not just a value
  // near it.
  EXPECT_EQ(std::bit_cast<uint64_t>(empty.NextTerm), uint64_t{0x40F1DE8555555553});
  EXPECT_EQ(empty.NextTaskName, "");

  // B has the earlier NextTerm, but tasks on demand do not count towards the next term, so the
  // marker value stays.
  const TTermsInfo on_demand =
      TermsInfoOf({Named("A", 0, 100, D(2024, 1, 1)), Named("B", 0, 300, D(2023, 1, 1))});
  EXPECT_EQ(on_demand.NextTerm, NoNextTerm);
  EXPECT_EQ(on_demand.NextTaskName, "");
  EXPECT_EQ(on_demand.LastTerm, 300);
  EXPECT_EQ(on_demand.LastTaskName, "B");

  // A has the earliest NextTerm of all and is passed over for being on demand. C and D share the
  // next date.
  const TTermsInfo mixed =
      TermsInfoOf({Named("A", 0, 0, D(2020, 1, 1)), Named("B", 1, 50, D(2024, 2, 1)),
                   Named("C", 4, 40, D(2024, 1, 1)), Named("D", 3, 60, D(2024, 1, 1))});
  EXPECT_EQ(mixed.NextTerm, D(2024, 1, 1));
  EXPECT_EQ(mixed.NextTaskName, "C");  // a tie keeps the earlier task
  EXPECT_EQ(mixed.LastTerm, 60);
  EXPECT_EQ(mixed.LastTaskName, "D");

  // A summary still at 0 takes the next task's value even when it is smaller.
  const TTermsInfo zero_first = TermsInfoOf({Named("A", 0, 0, 0), Named("B", 0, 0, 0)});
  EXPECT_EQ(zero_first.LastTaskName, "B");
}

TEST(FindTask, ByNameWithoutCaseOrTheDefaultTask) {
  // Two tasks are marked as default, so the look-up with an empty name also shows that the first
  // one wins.
  const TTaskList list{Named("ZAŻÓŁĆ", 1, 1, 1), Named("DOM", 1, 2, 2, true),
                       Named("INNE", 1, 3, 3, true)};
  EXPECT_EQ(FindTask(list, "zażółć").LastTerm, 1);
  EXPECT_EQ(FindTask(list, "").LastTerm, 2);
  try {
    FindTask(list, "BRAK");
    FAIL();
  } catch (const EVTXNotFound& e) {
    EXPECT_STREQ(e.what(), "Brak określonego zadania.");
  }
  // An empty name is not matched against names: without a default task nothing is found, even in a
  // list of one.
  EXPECT_THROW(FindTask({Named("A", 1, 1, 1)}, ""), EVTXNotFound);
}

// ---- Identities ------------------------------------------------------------------------

TEST(Identities, NeverRunLimitAndTolerance) {
  EXPECT_TRUE(NeverRan(28266.9));
  // The limit itself no longer counts as never run.
  EXPECT_FALSE(NeverRan(28267.0));
  TTask a, b;
  a.LastTerm = D(2024, 1, 1, 8);
  // A day has 86,400 seconds, so the two times lie 0.9 seconds apart: still the same task, while a
  // full second makes them different.
  b.LastTerm = a.LastTerm + 0.9 / 86400;
  EXPECT_TRUE(SameTaskIdentity(a, b));
  b.LastTerm = a.LastTerm + 1.0 / 86400;
  EXPECT_FALSE(SameTaskIdentity(a, b));
}

TEST(Identities, NewOnesAreWholeNeverRunDaysNotHeldByOthers) {
  // One entry fewer than there are identities, since 0 counts as one too.
  TTaskList almost_full(NeverRunIdentityMax);
  for (int32_t i = 0; i < NeverRunIdentityMax; ++i) {
    almost_full[i].LastTerm = i < 12345 ? i : i + 1;  // only 12345 is free
  }
  // The random draws will almost surely miss the single free number, so this reaches the scan that
  // follows them.
  EXPECT_EQ(NewTaskIdentity(almost_full), 12345);
  // Repeated because the result is random; with no other tasks each identity in the range is
  // allowed.
  for (int i = 0; i < 50; ++i) {
    const TDateTime id = NewTaskIdentity();
    EXPECT_EQ(id, std::floor(id));
    EXPECT_GE(id, 0);
    EXPECT_LE(id, NeverRunIdentityMax);
  }
}

TEST(Identities, RenewReplacesNeverRunOnesOrAllAndSorts) {
  // The values stand on both sides of the boundary: 28266.9 is below it, 28267.0 right on it, and
  // 40000.5 is the time of a real run.
  TTaskList list{Named("ZETA", 1, 28266.9, 0), Named("ALFA", 1, 28267.0, 0),
                 Named("BETA", 1, 40000.5, 0, true)};
  RenewIdentities(list, false);
  ASSERT_EQ(list.size(), 3u);
  // BETA, the default task, stands first although ALFA precedes it in the alphabet.
  EXPECT_EQ(list[0].TaskName, "BETA");
  EXPECT_EQ(list[0].LastTerm, 40000.5);
  EXPECT_EQ(list[1].TaskName, "ALFA");
  EXPECT_LT(list[1].LastTerm, NeverRunLimit);  // at most 28267 counts as never run here
  EXPECT_EQ(list[2].TaskName, "ZETA");
  EXPECT_LT(list[2].LastTerm, NeverRunLimit);

  // With `force` the time of BETA's real run is replaced as well.
  RenewIdentities(list, true);
  std::set<TDateTime> ids;
  for (const TTask& t : list) {
    EXPECT_LT(t.LastTerm, NeverRunLimit);
    ids.insert(t.LastTerm);
  }
  // A set drops repeats, so a size of 3 proves that the new identities differ.
  EXPECT_EQ(ids.size(), 3u);
}

TEST(Identities, RenewLeavesAListWithTwinNamesAsItWas) {
  // The names differ in case alone, which the list check treats as a duplicate.
  TTaskList list{Named("A", 1, 5, 0), Named("a", 1, 6, 0)};
  const TTaskList before = list;
  EXPECT_THROW(RenewIdentities(list, true), ETaskHelperDuplicate);
  // The exception comes after new identities were given out in the copy; comparing whole lists
  // shows that none of them reached the caller.
  EXPECT_EQ(list, before);
}

// ---- Periodic full backups -------------------------------------------------------------

struct FullCase {
  const char* what;
  uint8_t kind;
  int32_t data;
  int32_t n;
  // Decides for kinds 0 to 2, where the due test compares it with n and reads no dates.
  int32_t diff_count;
  // Decides for kinds 3 and 4, where the terms passed since this moment are counted. The rows of
  // the other kinds leave it at 0.
  TDateTime period_start;
  TDateTime now;
  bool full;
};

class PeriodicFull : public ::testing::TestWithParam<FullCase> {};

TEST_P(PeriodicFull, DecidesTheFullBackup) {
  const FullCase& c = GetParam();
  TTask task;
  task.ScheduleType = c.kind;
  task.ScheduleData = c.data;
  task.PeriodicallyFull = c.n;
  task.DiffCount = c.diff_count;
  task.PeriodStart = c.period_start;
  EXPECT_EQ(PeriodicFullDue(task, c.now), c.full) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Rule, PeriodicFull,
    ::testing::Values(
        FullCase{"off", 1, 0, 0, 100, 0, D(2024, 1, 1), false},
        FullCase{"on demand below N", 0, 0, 3, 2, 0, D(2024, 1, 1), false},
        FullCase{"on demand at N", 0, 0, 3, 3, 0, D(2024, 1, 1), true},
        FullCase{"daily above N", 1, 0, 2, 5, 0, D(2024, 1, 1), true},
        FullCase{"every N days below N", 2, 3, 4, 3, 0, D(2024, 1, 1), false},
        FullCase{"hourly: 3 terms of 6 h passed, N 4", 3, 6, 4, 0, D(2024, 1, 1), D(2024, 1, 1, 23),
                 false},
        FullCase{"hourly: 4 terms passed", 3, 6, 4, 0, D(2024, 1, 1), D(2024, 1, 2, 0, 30), true},
        FullCase{"hourly: still 4 before the next term", 3, 6, 4, 0, D(2024, 1, 1),
                 D(2024, 1, 2, 5, 59), true},
        FullCase{"hourly: 5 terms passed", 3, 6, 4, 0, D(2024, 1, 1), D(2024, 1, 2, 6, 30), false},
        FullCase{"hourly: 8 terms passed", 3, 6, 4, 0, D(2024, 1, 1), D(2024, 1, 3, 0, 30), true},
        FullCase{"hourly: nothing passed yet", 3, 6, 4, 0, D(2024, 1, 1), D(2023, 12, 31), false},
        FullCase{"weekdays: one term passed, N 2", 4, 0b101, 2, 0, D(2024, 1, 1, 8),
                 D(2024, 1, 3, 9), false},
        FullCase{"weekdays: two terms passed", 4, 0b101, 2, 0, D(2024, 1, 1, 8), D(2024, 1, 8, 9),
                 true},
        FullCase{"weekdays ignore DiffCount", 4, 0b101, 2, 99, D(2024, 1, 1, 8), D(2024, 1, 3, 9),
                 false}));

TEST(PeriodAnchor, FindsTheChosenTimeOfDayOrWeekday) {
  // Every 5 hours returns to 08:00 after 24 steps, five days after the epoch's date.
  EXPECT_EQ(PeriodAnchor(3, 5, 3, D(1899, 12, 30, 8)), D(2002, 5, 27, 8));
  // Every 6 hours from 08:00: 08, 14, 20, 02; the anchor 14:00 comes a day later.
  EXPECT_EQ(PeriodAnchor(3, 6, 2, D(1899, 12, 30, 14)), D(2002, 5, 23, 14));
  // The epoch is a Wednesday; Monday+Wednesday.
  EXPECT_EQ(PeriodAnchor(4, 0b101, 2, 1), D(2002, 5, 27));
  // The epoch is itself a Wednesday but is the start of the walk and not a term of it, so the
  // search passes Monday 27 May and ends on Wednesday 29 May.
  EXPECT_EQ(PeriodAnchor(4, 0b101, 2, 3), D(2002, 5, 29));
  EXPECT_EQ(PeriodAnchor(4, 0b101, 2, 9), D(2002, 5, 27));  // anything else is Monday
  // From Wednesday 22 May the 8-day steps give Thursday 30 May and then Friday 7 June, the weekday
  // asked for.
  EXPECT_EQ(PeriodAnchor(4, 0, 2, 5), D(2002, 6, 7));       // 8-day steps reach every weekday
  for (int kind : {0, 1, 2}) EXPECT_EQ(PeriodAnchor(kind, 1, 2, 1), 0);
}

TEST(PeriodAnchor, AnAnchorOffTheScheduleIsRefused) {
  // A series of Mondays never meets a Tuesday, so the search uses up its steps and throws instead
  // of running on.
  EXPECT_THROW(PeriodAnchor(4, 0b1, 2, 2), ETaskException);  // Tuesday in a Monday schedule
  // Refused earlier than the row above: a step of 0 hours fails before the first term is worked
  // out.
  EXPECT_THROW(PeriodAnchor(3, 0, 2, 0.25), ETaskException);
}

TEST(PeriodAnchor, FullBackupsFallOnTheAnchorDay) {
  TTask task;
  task.ScheduleType = stWeekdays;
  task.ScheduleData = 0b101;
  task.PeriodicallyFull = 2;
  // The start found is a Monday. From there Wednesday is term 1 and Monday term 2, so even counts
  // fall on Mondays for good.
  task.PeriodStart = PeriodStartFor(task, 1);                  // full on Mondays
  // Half an hour past midnight, because the terms of this series lie at 00:00 and the day's own
  // term must have passed to be counted.
  EXPECT_TRUE(PeriodicFullDue(task, D(2024, 1, 8, 0, 30)));    // Monday
  EXPECT_FALSE(PeriodicFullDue(task, D(2024, 1, 10, 0, 30)));  // Wednesday
  task.ScheduleType = stDaily;
  // A daily task counts its backups by DiffCount and needs no start.
  EXPECT_EQ(PeriodStartFor(task, 1), 0);
}

TEST(PeriodAnchor, ChoicesOfferedByTheEditor) {
  // The times come in the order reached: 08:00, 14:00, 20:00 and then 02:00, so the last one is
  // the smallest.
  const std::vector<TDateTime> six = PeriodAnchorTimes(D(1899, 12, 30, 8), 6);
  ASSERT_EQ(six.size(), 4u);
  EXPECT_EQ(six[1], D(1899, 12, 30, 14));
  EXPECT_EQ(six[3], D(1899, 12, 30, 2));
  // 5 and 24 have no common divisor, so all 24 hours are visited before 08:00 returns. Steps of 48
  // hours return at once and leave the start time alone.
  EXPECT_EQ(PeriodAnchorTimes(D(1899, 12, 30, 8), 5).size(), 24u);
  EXPECT_EQ(PeriodAnchorTimes(D(1899, 12, 30, 8), 48).size(), 1u);
  EXPECT_THROW(PeriodAnchorTimes(0, 0), ETaskException);
  // Bits 0, 2 and 6 become days 1, 3 and 7: the mask counts from 0, the anchors from 1.
  EXPECT_EQ(PeriodAnchorWeekdays(0b1000101), (std::vector<int>{1, 3, 7}));
  EXPECT_TRUE(PeriodAnchorWeekdays(0).empty());
}

// ---- Archive names ---------------------------------------------------------------------

TEST(ArchiveTimeFromName, ReadsTheFixedPositions) {
  EXPECT_EQ(ArchiveTimeFromName("/srv/kopie/PC01.VTF/(PODSTAWOWE)20240115vtx123456789.zip"),
            D(2024, 1, 15, 12, 34, 56, 789));
  // The Polish letters take two bytes each and shift the digits, which shows that the positions
  // are counted from the ")" and not from the front.
  EXPECT_EQ(ArchiveTimeFromName("(ZAŻÓŁĆ)19991231vtx235959999.zip"),
            D(1999, 12, 31, 23, 59, 59, 999));
  // A time of all zeros is valid and gives the bare date; 2024 has a 29 February, unlike the 2023
  // row below.
  EXPECT_EQ(ArchiveTimeFromName("(A)20240229vtx000000000.zip"), D(2024, 2, 29));
  struct {
    const char* name;
    const char* why;
  } const zero[] = {
      {"PODSTAWOWE20240115vtx123456789.zip", "no parenthesis"},
      {"(A)2024.zip", "shorter than 18"},
      {"/x(A)20240115vtx123/abc.zip", "the folder does not count"},
      {"(A)20241315vtx123456789.zip", "month 13"},
      {"(A)20230229vtx123456789.zip", "no leap day"},
      {"(A)20240115vtx253456789.zip", "hour 25"},
      {"(A)2024O115vtx123456789.zip", "a letter"},
      {"(A)20240115vtx1234", "cut short"},
      {"", "empty"},
  };
  // The row cut short is 18 bytes long and so passes the length test; it fails when the seconds
  // are read, as they would begin where the name ends.
  for (const auto& c : zero) EXPECT_EQ(ArchiveTimeFromName(c.name), 0) << c.why;
}

}  // namespace
}  // namespace vtx
