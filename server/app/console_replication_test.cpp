#include "server/app/console_replication.h"

#include <gtest/gtest.h>

#include "platform/folder_test_support.h"
#include "server/catalog/catalog_test_support.h"

namespace vtx {
namespace {

using testing::TempFolder;

const TDateTime kMorning = EncodeDateTime(2024, 3, 12, 7, 0);  // a Tuesday, 07:00

class ConsoleReplicationTest : public ::testing::Test {
 protected:
  static CatalogEnvironment Environment(const std::string& home) {
    CatalogEnvironment env = vtx::testing::TestEnvironment(home);
    env.now = [] { return kMorning; };
    return env;
  }

  TempFolder home_;
  TVTXDBAbstractionLayer db_{Environment(vtx::testing::NewCatalog(home_))};
};

// "Ustal harmonogram" for the disk folder: every 5 hours from 08:00, asked at 07:00, counts from
// yesterday 08:00 and gives today 09:00; the term is shown only in the schedule's mode.
TEST_F(ConsoleReplicationTest, AStoredScheduleGivesItsNextTermAndCaption) {
  nlohmann::json view = SaveReplicationSchedule(
      db_, {{"kind", 1}, {"schedule", {{"kind", ssEveryNHours}, {"data", 5}, {"time", "08:00"}}}});
  EXPECT_EQ(view["caption"], "Co 5 godz.");
  EXPECT_EQ(view["next_term"], "n/d");
  const ReplicationSettings stored = db_.GetReplication(ReplicationKind::kRemote);
  EXPECT_NEAR(stored.next_term, EncodeDateTime(2024, 3, 12, 9, 0), 1.0 / 86400);
  EXPECT_EQ(stored.schedule.data, 5);

  view = SaveReplicationMode(db_, {{"kind", 1}, {"mode", 2}});
  EXPECT_EQ(view["next_term"], DateTimeText(stored.next_term).substr(0, 16));
  EXPECT_EQ(db_.GetReplication(ReplicationKind::kTape).mode, 0);  // another kind untouched

  // No weekday left means Monday.
  view = SaveReplicationSchedule(
      db_, {{"kind", 3}, {"schedule", {{"kind", ssWeekdays}, {"data", 0}, {"time", "21:30"}}}});
  EXPECT_EQ(view["schedule"]["data"], 1);
  EXPECT_EQ(view["caption"], "Pn , o godz.: 21:30");
}

TEST_F(ConsoleReplicationTest, OutOfRangeValuesAreRefusedAndNothingIsStored) {
  const nlohmann::json bad[] = {
      {{"kind", 1}, {"schedule", {{"kind", ssEveryNDays}, {"data", 0}}}},
      {{"kind", 1}, {"schedule", {{"kind", ssEveryNHours}, {"data", 1000}}}},
      {{"kind", 1}, {"schedule", {{"kind", 7}}}},
      {{"kind", 1}, {"schedule", {{"kind", ssDaily}, {"time", "25:00"}}}},
      {{"kind", 4}, {"schedule", {{"kind", ssDaily}}}},
      {{"kind", 1}, {"schedule", "codziennie"}},
  };
  const ReplicationSettings before = db_.GetReplication(ReplicationKind::kRemote);
  for (const nlohmann::json& body : bad)
    EXPECT_THROW(SaveReplicationSchedule(db_, body), EVTXBase) << body.dump();
  EXPECT_THROW(SaveReplicationMode(db_, {{"kind", 1}, {"mode", 4}}), EVTXBase);
  EXPECT_EQ(db_.GetReplication(ReplicationKind::kRemote), before);
}

}  // namespace
}  // namespace vtx
