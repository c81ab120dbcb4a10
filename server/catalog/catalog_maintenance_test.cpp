#include "server/catalog/catalog_maintenance.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/errors.h"
#include "platform/file_io.h"
#include "server/catalog/catalog_schema.h"
#include "server/catalog/catalog_test_support.h"

namespace vtx {
namespace {

using testing::TempFolder;

TEST(CatalogMaintenance, NoReplacementStartsWhileAnAdministratorsWriteIsInProgress) {
  const std::vector<std::function<void(const std::string&)>> replacements = {
      [](const std::string& home) { RepairCatalogFile(home, std::chrono::milliseconds(0)); },
      [](const std::string& home) { CompactCatalogFile(home, std::chrono::milliseconds(0)); },
  };
  for (size_t i = 0; i < replacements.size(); ++i) {
    TempFolder folder;
    const std::string home = testing::NewCatalog(folder);
    const std::optional<fs::FileStatus> before = fs::Status(CatalogFilePath(home), true);
    ASSERT_TRUE(before);
    // As the tool holds it for the span of its write.
    const auto writing =
        CatalogMaintenanceLock::Claim(home, FileLockKind::kShared, std::chrono::milliseconds(0));
    ASSERT_TRUE(writing);
    EXPECT_THROW(replacements[i](home), EOSError) << "replacement " << i;
    const std::optional<fs::FileStatus> after = fs::Status(CatalogFilePath(home), true);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->inode, before->inode) << "replacement " << i;
  }
}

TEST(CatalogMaintenance, WritesOfTheToolDoNotExcludeEachOther) {
  TempFolder folder;
  const std::string home = testing::NewCatalog(folder);
  const auto first =
      CatalogMaintenanceLock::Claim(home, FileLockKind::kShared, std::chrono::milliseconds(0));
  const auto second =
      CatalogMaintenanceLock::Claim(home, FileLockKind::kShared, std::chrono::milliseconds(0));
  EXPECT_TRUE(first && second);
}

}  // namespace
}  // namespace vtx
