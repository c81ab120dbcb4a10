#include "server/app/console_task_view.h"

#include <gtest/gtest.h>

#include "platform/folder_test_support.h"
#include "server/catalog/catalog_admin.h"
#include "server/catalog/catalog_test_support.h"

namespace vtx {
namespace {

const TDateTime kNow = EncodeDateTime(2027, 1, 6, 12, 0);  // a Wednesday

TTask Daily(TDateTime next_term, TDateTime last_term = kNow - 1) {
  TTask task;
  task.TaskName = "CODZIENNA";
  task.ScheduleType = stDaily;
  task.NextTerm = next_term;
  task.LastTerm = last_term;
  return task;
}

TTask OnDemand() {
  TTask task = Daily(kNow + 1);
  task.ScheduleType = stOnDemand;
  return task;
}

constexpr TDateTime kMinute = 1.0 / 1440;

TEST(ConsoleTaskView, TheRowShowsTheDeltaAndTheTermsAsTheTableDrawsThem) {
  struct Case {
    const char* name;
    TTask task;
    const char* delta;
    const char* last;
    const char* next;
    bool overdue;
  } cases[] = {
      {"ahead by 90 minutes", Daily(kNow + 90 * kMinute), "- 1g 30m", "2027-01-05 12:00",
       "2027-01-06 13:30", false},
      {"five minutes late", Daily(kNow - 5 * kMinute), "+ 5m", "2027-01-05 12:00",
       "2027-01-06 11:55", true},
      {"a day, two hours, three minutes", Daily(kNow + (1440 + 123) * kMinute), "- 1d 2g 3m",
       "2027-01-05 12:00", "2027-01-07 14:03", false},
      {"a whole day: no hours", Daily(kNow + 1440 * kMinute), "- 1d 0m", "2027-01-05 12:00",
       "2027-01-07 12:00", false},
      {"due this very minute", Daily(kNow), "- 0m", "2027-01-05 12:00", "2027-01-06 12:00", true},
      {"on demand", OnDemand(), "---", "2027-01-05 12:00", "---", false},
      {"never run", Daily(kNow + kMinute, 0), "- 1m", "---", "2027-01-06 12:01", false},
      {"the magnitude that means no term", Daily(kNow + 73192 * kMinute), "---", "2027-01-05 12:00",
       "2027-02-26 07:52", false},
      {"a term beyond the shown ones", Daily(73192.34), "- 26798d 20g 9m", "2027-01-05 12:00",
       "---", false},
  };
  for (const Case& c : cases) {
    nlohmann::json row = TaskRow(c.task, std::nullopt, kNow);
    EXPECT_EQ(row["delta_text"], c.delta) << c.name;
    EXPECT_EQ(row["last_term"], c.last) << c.name;
    EXPECT_EQ(row["next_term"], c.next) << c.name;
    EXPECT_EQ(row["overdue"], c.overdue) << c.name;
  }
}

TEST(ConsoleTaskView, ARunningTaskIsNotDrawnOverdue) {
  PeerSnapshot peer;
  peer.state = 3;
  peer.task_name = "codzienna";
  nlohmann::json row = TaskRow(Daily(kNow - 60 * kMinute), peer, kNow);
  EXPECT_EQ(row["delta_text"], "+ 1g 0m");
  EXPECT_EQ(row["running"], true);
  EXPECT_EQ(row["overdue"], false);
}

TEST(ConsoleTaskView, TheFilterChoicesKeepTheirRows) {
  struct Case {
    const char* name;
    TTask task;
    const char* delta;
    const char* last;
    const char* next;
    bool kept;
  } cases[] = {
      {"late among the late ones", Daily(kNow - kMinute), "late", "", "", true},
      {"due now counts as late", Daily(kNow), "late", "", "", true},
      {"ahead is not late", Daily(kNow + kMinute), "late", "", "", false},
      {"ahead keeps the schedule", Daily(kNow + kMinute), "on_schedule", "", "", true},
      {"on demand keeps the schedule", OnDemand(), "on_schedule", "", "", true},
      {"late does not keep it", Daily(kNow - kMinute), "on_schedule", "", "", false},
      {"run yesterday", Daily(kNow + 1), "", "yesterday", "", true},
      {"run yesterday is not today", Daily(kNow + 1), "", "today", "", false},
      {"never run is in no range", Daily(kNow + 1, 0), "", "last_month", "", false},
      {"due tomorrow", Daily(kNow + 1), "", "", "tomorrow", true},
      {"due tomorrow is this week", Daily(kNow + 1), "", "", "this_week", true},
      {"due next Monday is not this week", Daily(kNow + 5), "", "", "this_week", false},
      {"any future date", Daily(kNow + 400), "", "", "future", true},
      {"a late term is no future date", Daily(kNow - kMinute), "", "", "future", false},
      {"on demand has no next term", OnDemand(), "", "", "future", false},
      {"both ranges", Daily(kNow + 1, kNow - 2), "on_schedule", "this_week", "next_7_days", true},
  };
  for (const Case& c : cases) {
    std::optional<TaskFilter> filter = TaskFilterOf(c.delta, c.last, c.next);
    ASSERT_TRUE(filter) << c.name;
    nlohmann::json row = TaskRow(c.task, std::nullopt, kNow);
    EXPECT_EQ(TaskMatches(c.task, row["delta"].get<int64_t>(), *filter, kNow), c.kept) << c.name;
  }
  EXPECT_FALSE(TaskFilterOf("soon", "", ""));
  EXPECT_FALSE(TaskFilterOf("", "ages_ago", ""));
}

TEST(ConsoleTaskView, TheTableListsTheTasksThatPassWithTheirStations) {
  testing::TempFolder home;
  CatalogEnvironment env = vtx::testing::TestEnvironment(vtx::testing::NewCatalog(home));
  env.now = [] { return kNow; };
  CatalogAdmin admin(env);
  TaskDeclaration daily;
  daily.task_name = "CODZIENNA";
  daily.includes = {"/home"};
  daily.at = EncodeDateTime(1899, 12, 30, 21, 30);
  admin.DeclareStationTask("BIURO1", daily);
  TaskDeclaration on_demand;
  on_demand.task_name = "RECZNA";
  on_demand.includes = {"/etc"};
  admin.DeclareStationTask("BIURO2", on_demand);
  TVTXDBAbstractionLayer db(env);
  TWorkerPeerList peers;

  nlohmann::json all = TasksView(db, peers, *TaskFilterOf("", "", ""))["tasks"];
  ASSERT_EQ(all.size(), 2u) << all.dump();
  EXPECT_EQ(all[0]["station"], "BIURO1");
  EXPECT_EQ(all[1]["station"], "BIURO2");
  nlohmann::json today = TasksView(db, peers, *TaskFilterOf("", "", "today"))["tasks"];
  ASSERT_EQ(today.size(), 1u) << today.dump();
  EXPECT_EQ(today[0]["task"], "CODZIENNA");
  EXPECT_EQ(today[0]["next_term"], "2027-01-06 21:30");
  EXPECT_EQ(today[0]["schedule"], "Codziennie, o godz.: 21:30");
}

}  // namespace
}  // namespace vtx
