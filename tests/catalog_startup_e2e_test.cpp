// The real VTXServer starting on a catalog that was damaged on disk while it was stopped.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/server_test_support.h"

namespace vtx {
namespace {

using testing::ServerHome;

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string, so
// callers must rule out empty before comparing two results.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Enough log rows that the log fills the last pages of the file.
void FillLog(const std::string& catalog) {
  sql::Database db(catalog, sql::OpenMode::kReadWrite);
  sql::Transaction tx(db);
  auto insert = db.Prepare("INSERT INTO LOG (NAME, LOGTIME, LVL, TEXT) VALUES ('PC', ?, 2000, ?)");
  // Each text is 156 to 159 bytes, so 3000 rows take roughly 470 KB, well over the 30 pages of
  // 4096 bytes that DamagePageNearTheEnd counts back from the end.
  for (int i = 0; i < 3000; ++i) {
    insert.BindAll(40000.0 + i / 100000.0, "wpis " + std::to_string(i) + std::string(150, '.'));
    insert.Run();
    insert.Reset();
  }
  tx.Commit();
}

std::string QuickCheck(const std::string& path) {
  sql::Database db(path, sql::OpenMode::kReadOnly);
  // The argument 1 stops at the first problem: the single row is "ok" for a sound file, otherwise
  // a description of the damage.
  auto check = db.Prepare("PRAGMA quick_check(1)");
  return check.Step() ? check.Text(0) : std::string();
}

void DamagePageNearTheEnd(const std::string& path) {
  // Opening for both reading and writing keeps the contents; out alone would truncate the catalog.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(0, std::ios::end);
  const int64_t size = f.tellg();
  // Starts 1000 bytes into the thirtieth page from the end. The 2000 garbage bytes stop at offset
  // 3000, so they stay inside one 4096-byte page. The file must be longer than 30 pages.
  f.seekp(size - 30 * 4096 + 1000);
  const std::string garbage(2000, '\xA5');
  f.write(garbage.data(), garbage.size());
}

TEST(CatalogStartupEndToEnd, DamagedPageAfterACleanStopLeavesTheGoodCopy) {
  ASSERT_EQ(access(testing::kServerProgram.c_str(), X_OK), 0)
      << testing::kServerProgram << " is missing: build the VTXServer target first";
  ServerHome home;
  const std::string catalog = home / "VTXDataBase.abs";
  FillLog(catalog);
  auto first = home.Start();
  EXPECT_EQ(first->Stop(), 0);
  // Read only after the first server has stopped, so this is the finished copy that the second run
  // must leave byte for byte the same.
  const std::string good_copy = FileBytes(home / "VTXDataBase.bak");
  ASSERT_FALSE(good_copy.empty());
  DamagePageNearTheEnd(catalog);
  // Proves that the garbage hit something the check notices; otherwise the second start would have
  // nothing to report.
  ASSERT_NE(QuickCheck(catalog), "ok");

  auto second = home.Start();
  EXPECT_NE(second->Output().find(" Test spójności bazy danych wykazał błędy. Kopia "
                                  "VTXDataBase.bak nie została zastąpiona.\n  Naprawianie bazy "
                                  "danych..."),
            std::string::npos)
      << second->Output();
  EXPECT_EQ(second->Stop(), 0);
  EXPECT_EQ(FileBytes(home / "VTXDataBase.bak"), good_copy);
}

}  // namespace
}  // namespace vtx
