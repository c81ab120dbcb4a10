#include "server/retention/replication_runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "server/retention/replication_test_support.h"

namespace vtx {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::ReplicationCatalog;

constexpr std::chrono::seconds kWait{20};

class Runs : public ::testing::Test {
 protected:
  Runs() {
    c_.AddTask("A", 1);
    c_.PutArchive("A", "20270101vtx100000000", testing::ArchiveBytes(100, 1));
    c_.SetDestination(c_.Replica());
  }
  ReplicatorEnvironment Environment() {
    ReplicatorEnvironment env = c_.Environment();
    env.notify = [this](int32_t message, int32_t kind) {
      std::lock_guard guard(lock_);
      notes_.push_back(std::to_string(message) + ":" + std::to_string(kind));
    };
    return env;
  }
  bool Replicated() { return fs::FileExists(c_.ReplicaFolder() + "/(A)20270101vtx100000000.zip"); }

  ReplicationCatalog c_;
  std::mutex lock_;
  std::vector<std::string> notes_;
};

TEST_F(Runs, AfterABackupOnlyKindsInThatModeRun) {
  ReplicationRuns runs(Environment());
  c_.SetDestination(c_.Replica(), 2);  // on the schedule: not after a backup
  runs.StartAfterBackup(c_.Db(), testing::kStation, "A");
  ASSERT_TRUE(runs.WaitIdle(kWait));
  EXPECT_FALSE(Replicated());

  c_.SetDestination(c_.Replica(), 1);
  runs.StartAfterBackup(c_.Db(), testing::kStation, "A");
  ASSERT_TRUE(runs.WaitIdle(kWait));
  EXPECT_TRUE(Replicated());
  std::lock_guard guard(lock_);
  EXPECT_THAT(notes_, ElementsAre("11025:1", "11026:1"));
}

TEST_F(Runs, CancelStopsTheRunsOfOneKind) {
  ReplicationRuns runs(Environment());
  // The script holds the run at its start until it is cancelled.
  c_.Db().SetScriptCode("function BeforeReplication(s, t, k, d) { while (true) {} }");
  c_.Db().SetScriptLanguage("JScript");
  runs.Start(kReplicateRemote, {});
  EXPECT_EQ(runs.Cancel(kReplicateDisc), 0u);
  EXPECT_EQ(runs.Cancel(kReplicateRemote), 1u);
  ASSERT_TRUE(runs.WaitIdle(kWait));
  EXPECT_EQ(runs.Running(kReplicateRemote), 0u);
}

TEST_F(Runs, ScheduledKindsStartWhenTheirTermHasComeAndGetTheNextOne) {
  ReplicationRuns runs(Environment());
  const TDateTime now = EncodeDateTime(2027, 1, 2, 9, 0, 0);
  ReplicationSettings r = c_.Db().GetReplication(ReplicationKind::kRemote);
  r.mode = 2;
  r.schedule = {ssDaily, 1, 8.0 / 24};
  r.next_term = 0;  // never set: gets a term, does not run yet
  c_.Db().SetReplication(ReplicationKind::kRemote, r);
  StartDueReplications(c_.Db(), runs, now);
  ASSERT_TRUE(runs.WaitIdle(kWait));
  EXPECT_FALSE(Replicated());
  const TDateTime next = c_.Db().GetReplication(ReplicationKind::kRemote).next_term;
  EXPECT_DOUBLE_EQ(next, EncodeDateTime(2027, 1, 3, 8, 0, 0));

  StartDueReplications(c_.Db(), runs, next - 0.01);  // not yet
  ASSERT_TRUE(runs.WaitIdle(kWait));
  EXPECT_FALSE(Replicated());

  StartDueReplications(c_.Db(), runs, next + 0.01);
  ASSERT_TRUE(runs.WaitIdle(kWait));
  EXPECT_TRUE(Replicated());
  EXPECT_DOUBLE_EQ(c_.Db().GetReplication(ReplicationKind::kRemote).next_term,
                   EncodeDateTime(2027, 1, 4, 8, 0, 0));
}

}  // namespace
}  // namespace vtx
