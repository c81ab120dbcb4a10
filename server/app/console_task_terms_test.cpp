#include "server/app/console_task_terms.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "server/model/task_terms.h"

namespace vtx {
namespace {

const TDateTime kTuesdayMorning = EncodeDateTime(2024, 3, 12, 7, 0);
constexpr int32_t kMondayAndFriday = 1 | 16;

TEST(ProposedTermTest, FirstAndNextTermsFollowTheEditedSchedule) {
  struct Case {
    const char* rule;
    int kind;
    int32_t data;
    const char* date;
    const char* time;
    const char* want_date;
    const char* want_time;
  } cases[] = {
      // A task never scheduled: the first term counted from now, at the edited time.
      {"first", stDaily, 0, "1977-05-21", "21:30", "2024-03-13", "21:30"},
      {"first", stWeekdays, kMondayAndFriday, "1977-05-21", "21:30", "2024-03-15", "21:30"},
      {"first", stEveryNHours, 5, "1977-05-21", "06:00", "2024-03-12", "06:00"},
      // "Wyznacz kolejny termin": the series from the edited term, the first one after now.
      {"next", stDaily, 0, "2024-03-01", "08:00", "2024-03-12", "08:00"},
      {"next", stEveryNHours, 5, "2024-03-11", "22:00", "2024-03-12", "08:00"},
      {"next", stWeekdays, kMondayAndFriday, "2024-03-04", "21:30", "2024-03-15", "21:30"},
      {"next", stEveryNDays, 10, "2024-03-01", "08:00", "2024-03-21", "08:00"},
      {"next", stOnDemand, 0, "2024-03-01", "08:00", "2024-03-12", "08:00"},
  };
  for (const Case& c : cases) {
    const nlohmann::json request = {{"rule", c.rule},          {"schedule_type", c.kind},
                                    {"schedule_data", c.data}, {"date", c.date},
                                    {"time", c.time},          {"name", "ZADANIE"}};
    const nlohmann::json answer = ProposedTerm(request, kTuesdayMorning);
    EXPECT_EQ(answer["date"], c.want_date) << c.rule << " " << c.kind;
    EXPECT_EQ(answer["time"], c.want_time) << c.rule << " " << c.kind;
  }
  EXPECT_THROW(ProposedTerm({{"rule", "inna"}, {"time", "08:00"}}, kTuesdayMorning), EVTXBase);
}

TTask Scheduled(int kind, int32_t data, int32_t n, TDateTime next_term) {
  TTask t;
  t.TaskName = "PLAN";
  t.ScheduleType = static_cast<uint8_t>(kind);
  t.ScheduleData = data;
  t.PeriodicallyFull = n;
  t.NextTerm = next_term;
  return t;
}

int FullCount(const std::vector<PlanEntry>& plan) {
  return static_cast<int>(std::count_if(plan.begin(), plan.end(), [](auto& e) { return e.full; }));
}

TEST(FullBackupPlanTest, EveryNthCopyOfTheSimpleKindsIsFullUntilTheSixthFullOne) {
  const std::vector<PlanEntry> on_demand = FullBackupPlan(Scheduled(stOnDemand, 0, 2, 0));
  ASSERT_EQ(on_demand.size(), 12u);
  EXPECT_EQ(on_demand[0], (PlanEntry{"Kopia nr 1", false}));
  EXPECT_EQ(on_demand[1], (PlanEntry{"Kopia nr 2", true}));
  EXPECT_EQ(FullCount(on_demand), 6);

  const std::vector<PlanEntry> daily =
      FullBackupPlan(Scheduled(stDaily, 0, 3, EncodeDateTime(2024, 3, 12, 21, 30)));
  ASSERT_EQ(daily.size(), 18u);
  EXPECT_EQ(daily[0], (PlanEntry{"Kopia nr 1 ~wtorek, 12 marca 2024", false}));
  EXPECT_EQ(daily[2], (PlanEntry{"Kopia nr 3 ~czwartek, 14 marca 2024", true}));
  EXPECT_EQ(daily[17].text, "Kopia nr 18 ~piątek, 29 marca 2024");
}

TEST(FullBackupPlanTest, HourlyAndWeekdayFullCopiesFallOnTheChosenAnchor) {
  TTask hourly = Scheduled(stEveryNHours, 8, 3, EncodeDateTime(2024, 3, 12, 5, 30));
  hourly.PeriodStart = PeriodStartFor(hourly, 21.5 / 24);
  const std::vector<PlanEntry> hours = FullBackupPlan(hourly);
  EXPECT_EQ(hours[0].text, "05:30, wtorek, 12 marca 2024");
  EXPECT_EQ(FullCount(hours), 6);
  for (const PlanEntry& e : hours)
    if (e.full) {
      EXPECT_TRUE(e.text.starts_with("21:30, ")) << e.text;
    }

  TTask weekly = Scheduled(stWeekdays, kMondayAndFriday, 2, EncodeDateTime(2024, 3, 15, 21, 30));
  weekly.PeriodStart = PeriodStartFor(weekly, 5);  // Friday
  const std::vector<PlanEntry> days = FullBackupPlan(weekly);
  EXPECT_EQ(days[0].text, "piątek, 15 marca 2024");
  EXPECT_EQ(FullCount(days), 6);
  for (const PlanEntry& e : days)
    if (e.full) {
      EXPECT_TRUE(e.text.starts_with("piątek, ")) << e.text;
    }
}

TEST(FullBackupPlanTest, APlanWithoutFullCopiesIsACalculationError) {
  const std::vector<PlanEntry> failed = {{kPlanFailedText, false}};
  EXPECT_EQ(FullBackupPlan(Scheduled(stDaily, 0, 0, EncodeDateTime(2024, 3, 12, 8, 0))), failed);
  // A step of zero days never passes a term.
  EXPECT_EQ(FullBackupPlan(Scheduled(stEveryNDays, 0, 2, EncodeDateTime(2024, 3, 12, 8, 0))),
            failed);
  const nlohmann::json view = FullBackupPlanView(
      {{"name", "PLAN"}, {"schedule_type", stDaily}, {"time", "08:00"}, {"date", "2024-03-12"}},
      kTuesdayMorning);
  EXPECT_EQ(view["failed"], true);
  EXPECT_EQ(view["entries"][0]["text"], kPlanFailedText);
}

TEST(FullBackupPlanTest, TheEditedTermsAndAnchorMakeThePlan) {
  const nlohmann::json view = FullBackupPlanView({{"name", "PLAN"},
                                                  {"schedule_type", stWeekdays},
                                                  {"schedule_data", kMondayAndFriday},
                                                  {"periodically_full", 2},
                                                  {"period_anchor", "1"},
                                                  {"time", "21:30"},
                                                  {"date", "2024-03-15"}},
                                                 kTuesdayMorning);
  EXPECT_EQ(view["failed"], false);
  EXPECT_EQ(view["entries"][0]["text"], "piątek, 15 marca 2024");
  for (const nlohmann::json& e : view["entries"])
    if (e["full"]) {
      EXPECT_TRUE(e["text"].get<std::string>().starts_with("poniedziałek, "));
    }
}

TEST(LongDateTextTest, PolishWeekdayAndMonthNames) {
  EXPECT_EQ(LongDateText(EncodeDateTime(2024, 3, 12, 21, 30)), "wtorek, 12 marca 2024");
  EXPECT_EQ(LongDateText(EncodeDateTime(2027, 1, 3)), "niedziela, 3 stycznia 2027");
  EXPECT_EQ(LongDateText(EncodeDateTime(2025, 10, 1)), "środa, 1 października 2025");
}

}  // namespace
}  // namespace vtx
