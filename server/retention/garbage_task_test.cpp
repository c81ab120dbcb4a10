#include "server/retention/garbage_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "server/catalog/catalog_test_support.h"
#include "server/retention/retention_test_support.h"

namespace vtx {
namespace {

using testing::WriteBackup;

class GarbageTaskTest : public ::testing::Test {
 protected:
  GarbageTaskTest() : env_(testing::TestEnvironment(testing::NewCatalog(temp_))) {
    fs::ForceFolders(folder_);
    for (int day = 1; day <= 3; ++day)
      WriteBackup(folder_ + "/(CODZIENNA)2026120" + std::to_string(day) + "vtx100000000.zip",
                  {{"a", std::to_string(day)}});
    task_.TaskName = "CODZIENNA";
    task_.RotationBackup = 1;
  }

  GarbageServices Services() {
    GarbageServices services;
    services.catalogs = [this] { return std::make_unique<TVTXDBAbstractionLayer>(env_); };
    services.start_replication = [this](IServerSettings&, const std::string& station,
                                        const std::string& task) {
      std::lock_guard guard(lock_);
      started_.push_back(station + " " + task);
    };
    return services;
  }

  void WaitForEnd() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (runs_.Count() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(runs_.Count(), 0u);
  }

  testing::TempFolder temp_;
  CatalogEnvironment env_;
  std::string folder_ = temp_ / "store/BIURO1.VTF";
  TTask task_;
  TVTXThreadList runs_;
  std::mutex lock_;
  std::vector<std::string> started_;
};

TEST_F(GarbageTaskTest, RunDeletesTheOldArchivesThenStartsTheAfterBackupReplications) {
  StartRetention(runs_, folder_, "BIURO1", task_, Services());
  WaitForEnd();
  EXPECT_EQ(fs::ListFolder(folder_, "*.zip").size(), 1u);
  std::lock_guard guard(lock_);
  EXPECT_THAT(started_, ::testing::ElementsAre("BIURO1 CODZIENNA"));
}

TEST_F(GarbageTaskTest, EmptyFolderIsRefusedAtStart) {
  try {
    StartRetention(runs_, "", "BIURO1", task_, Services());
    FAIL() << "no exception";
  } catch (const EVTXBase& e) {
    EXPECT_STREQ(e.what(), "Błąd wewnętrzny GB01 - Pusta scieżka docelowa!");
  }
  EXPECT_EQ(runs_.Count(), 0u);
}

}  // namespace
}  // namespace vtx
