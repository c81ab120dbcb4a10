#include "server/app/archive_follow_up.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/locks.h"
#include "server/catalog/catalog_test_support.h"
#include "server/retention/retention_test_support.h"

namespace vtx {
namespace {

class ArchiveFollowUpTest : public ::testing::Test {
 protected:
  ArchiveFollowUpTest()
      : env_(testing::TestEnvironment(testing::NewCatalog(temp_))),
        db_(env_),
        follow_up_([this] { return std::make_unique<TVTXDBAbstractionLayer>(env_); },
                   std::make_shared<ArchiveRegistry>(),
                   [this](IServerSettings&, const std::string& station, const std::string& task) {
                     std::lock_guard guard(lock_);
                     started_.push_back(station + " " + task);
                   }) {
    fs::ForceFolders(folder_);
    for (int day = 1; day <= 3; ++day)
      testing::WriteBackup(archive(day), {{"a", std::to_string(day)}});
    db_.SelectStation("BIURO1");
    db_.Database().SetStationFields({"DISPLAY"}, {int64_t{1}}, true);
    TTask task;
    task.TaskName = "CODZIENNA";
    task.RotationBackup = 1;
    db_.SaveTask(task);
  }

  std::string archive(int day) const {
    return folder_ + "/(CODZIENNA)2026120" + std::to_string(day) + "vtx100000000.zip";
  }
  std::vector<std::string> Started() {
    std::lock_guard guard(lock_);
    return started_;
  }
  bool WaitUntilIdle() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (follow_up_.Running() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return follow_up_.Running() == 0;
  }

  testing::TempFolder temp_;
  CatalogEnvironment env_;
  TVTXDBAbstractionLayer db_;
  std::string folder_ = temp_ / "store/BIURO1.VTF";
  std::mutex lock_;
  std::vector<std::string> started_;
  ArchiveFollowUp follow_up_;
};

TEST_F(ArchiveFollowUpTest, TaskWithoutRotationGoesStraightToReplication) {
  follow_up_.AfterBackup(db_, {folder_, "BIURO1", "CODZIENNA", 0});
  EXPECT_THAT(Started(), ::testing::ElementsAre("BIURO1 CODZIENNA"));
  EXPECT_EQ(follow_up_.Running(), 0u);
  EXPECT_EQ(fs::ListFolder(folder_, "*.zip").size(), 3u);
}

TEST_F(ArchiveFollowUpTest, RotationRunsOnItsOwnThreadAndReplicatesAfterwards) {
  follow_up_.AfterBackup(db_, {folder_, "BIURO1", "CODZIENNA", 1});
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(fs::ListFolder(folder_, "*.zip").size(), 1u);
  EXPECT_TRUE(fs::FileExists(archive(3)));
  EXPECT_THAT(Started(), ::testing::ElementsAre("BIURO1 CODZIENNA"));
}

// The connection's thread is back at once even while the folder is busy, and stopping the
// server ends the waiting run without touching the archives.
TEST_F(ArchiveFollowUpTest, BusyFolderNeitherHoldsTheConnectionNorTheStop) {
  auto other_run = ClaimSingleInstance(folder_, kRetentionLockName);
  ASSERT_TRUE(other_run);
  follow_up_.AfterBackup(db_, {folder_, "BIURO1", "CODZIENNA", 1});
  EXPECT_EQ(follow_up_.Running(), 1u);
  EXPECT_EQ(follow_up_.Stop(5000), 0u);
  EXPECT_EQ(fs::ListFolder(folder_, "*.zip").size(), 3u);
  follow_up_.AfterBackup(db_, {folder_, "BIURO1", "CODZIENNA", 1});
  EXPECT_EQ(follow_up_.Running(), 0u);
}

TEST(ListedAsInProgress, AnyListedSpellingOfTheArchiveCounts) {
  testing::TempFolder temp;
  ASSERT_TRUE(fs::ForceFolders(temp / "BIURO1.VTF"));
  std::vector<std::string> listed{temp / "BIURO1.VTF/./(A)20261201vtx100000000.zip"};
  auto in_progress = ListedAsInProgress([&] { return listed; });
  EXPECT_TRUE(in_progress(temp / "BIURO1.VTF/(A)20261201vtx100000000.zip"));
  EXPECT_FALSE(in_progress(temp / "BIURO1.VTF/(A)20261202vtx100000000.zip"));
  listed.clear();
  EXPECT_FALSE(in_progress(temp / "BIURO1.VTF/(A)20261201vtx100000000.zip"));
}

}  // namespace
}  // namespace vtx
