/*
 * Exercises repair, compaction and copying on real catalog files in temporary folders. The lock
 * tests claim the maintenance lock directly and look at who is kept out. The damage tests fill
 * LOG, overwrite bytes of the file behind the engine's back, and then check what the copy and the
 * repair leave on disk. The zero waits make a conflict show at once instead of after the default
 * wait.
 */
#include "server/catalog/catalog_maintenance.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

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
    // The rename that ends a replacement brings in another file with its own inode, so an equal
    // inode afterwards shows that the catalog was not exchanged.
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

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Enough log rows that the log spans the last pages of the file.
void FillLog(const std::string& home) {
  sql::Database db(CatalogFilePath(home), sql::OpenMode::kReadWrite);
  sql::Transaction tx(db);
  auto insert = db.Prepare("INSERT INTO LOG (NAME, LOGTIME, LVL, TEXT) VALUES ('PC', ?, 2000, ?)");
  // Each text has at least 156 bytes, so 3000 rows take over 468,000 bytes. That is far more than
  // the 30 × 4096 = 122,880 bytes the damage offsets count back from the end.
  for (int i = 0; i < 3000; ++i) {
    insert.BindAll(40000.0 + i / 100000.0, "wpis " + std::to_string(i) + std::string(150, '.'));
    insert.Run();
    insert.Reset();
  }
  tx.Commit();
}

void Overwrite(const std::string& path, int64_t offset, int64_t length) {
  // Opening for reading as well as writing keeps the existing contents; writing alone would
  // truncate the file and lose the bytes around the range.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  const std::string garbage(length, '\xA5');
  f.write(garbage.data(), garbage.size());
}

int64_t FileSize(const std::string& path) {
  return static_cast<int64_t>(FileBytes(path).size());
}

TEST(CatalogMaintenance, CatalogFailingTheQuickCheckNeverReplacesTheCopy) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  // The first case hits bytes 1000 to 2999 of a 4096-byte page, so the neighbouring pages stay
  // intact. The second leaves no valid header.
  const std::vector<Case> cases = {
      {"one page of the log",
       [](const std::string& path) { Overwrite(path, FileSize(path) - 30 * 4096 + 1000, 2000); }},
      {"not a database at all",
       [](const std::string& path) { Overwrite(path, 0, FileSize(path)); }},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const std::string home = testing::NewCatalog(folder);
    const std::string catalog = CatalogFilePath(home);
    const std::string copy = folder / "VTXDataBase.bak";
    FillLog(home);
    ASSERT_TRUE(PassesQuickCheck(catalog)) << c.name;
    ASSERT_TRUE(CopyCatalogFile(home, false).made) << c.name;
    const std::string good_copy = FileBytes(copy);
    c.damage(catalog);
    EXPECT_FALSE(PassesQuickCheck(catalog)) << c.name;

    CatalogCopy refused;
    // With keep_previous set, a check made too late would already have moved the good copy aside;
    // the empty kept name and unchanged bytes rule that out.
    EXPECT_NO_THROW(refused = CopyCatalogFile(home, true)) << c.name;
    EXPECT_FALSE(refused.made) << c.name;
    EXPECT_EQ(refused.kept, "") << c.name;
    EXPECT_EQ(FileBytes(copy), good_copy) << c.name;
    EXPECT_FALSE(fs::FileExists(copy + ".tmp")) << c.name;
  }
}

// Garbage inside a page makes the scan meet rowids out of their order; the salvage must still
// come to an end, with the rows around the damage.
TEST(CatalogMaintenance, RepairEndsWhenDamageBreaksTheOrderOfTheRows) {
  TempFolder folder;
  const std::string home = testing::NewCatalog(folder);
  const std::string catalog = CatalogFilePath(home);
  FillLog(home);
  Overwrite(catalog, FileSize(catalog) - 30 * 4096 + 1000, 2000);
  ASSERT_FALSE(PassesQuickCheck(catalog));

  const RepairReport report = RepairCatalogFile(home, std::chrono::milliseconds(0));
  EXPECT_TRUE(report.salvaged);
  EXPECT_TRUE(PassesQuickCheck(catalog));
  sql::Database db(catalog, sql::OpenMode::kReadOnly);
  // A 4096-byte page holds at most 26 texts of 156 bytes, so losing one page of rows still leaves
  // well over 2900 of the 3000.
  EXPECT_GT(db.RowCount(kTableLog), 2900);
}

}  // namespace
}  // namespace vtx
