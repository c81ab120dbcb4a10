/*
 * Checks the upgrade against real catalogs in temporary folders: old ones with only the base
 * columns, whose upgraded schema, tasks and archive files are inspected, and new ones that supply
 * the seed rows and the current state. Some cases run the whole start-up, others call a single
 * step to keep the rest out. SchemaDump turns a schema into text so that two catalogs can be
 * compared in one assertion. Where a test prepares data and then runs the start-up, the preparing
 * connection is closed first.
 */
#include "server/catalog/catalog_upgrade.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/comma_text.h"
#include "platform/file_io.h"
#include "server/catalog/catalog_layer.h"
#include "server/catalog/catalog_test_support.h"
#include "server/catalog/settings_row.h"

namespace vtx {
namespace {

using testing::TempFolder;

// Every table with its columns (name, type, required, default) and every index, as text.
std::string SchemaDump(const std::string& home) {
  sql::Database db(CatalogFilePath(home), sql::OpenMode::kReadOnly);
  std::string dump;
  // Sorting by type and name makes the dump independent of creation order. SQLite keeps no SQL
  // text for the indexes it creates itself, hence the coalesce.
  auto tables =
      db.Prepare("SELECT type, name, coalesce(sql, '') FROM sqlite_master ORDER BY type, name");
  while (tables.Step()) {
    dump += tables.Text(0) + " " + tables.Text(1) + "\n";
    if (tables.Text(0) == "index") {
      dump += "  " + tables.Text(2) + "\n";
      continue;
    }
    // Tables are described by their columns rather than their SQL, since the text of a table
    // extended by ALTER TABLE can differ from one created whole. The column order stays in the
    // dump, so an upgrade that appends columns in another order fails the comparison.
    auto columns = db.Prepare(
        "SELECT name, type, \"notnull\", coalesce(dflt_value, '') FROM pragma_table_info(?)");
    columns.Bind(1, tables.Text(1));
    while (columns.Step())
      dump += "  " + columns.Text(0) + " " + columns.Text(1) + " " + columns.Text(2) + " " +
              columns.Text(3) + "\n";
  }
  return dump;
}

CatalogStartupResult Start(const std::string& home, std::string version = testing::kTestVersion) {
  ProgressOperation window;
  CatalogStartupOptions options;
  options.home = home;
  options.program_version = std::move(version);
  auto result = RunCatalogStartup(options, window);
  EXPECT_TRUE(result.ok) << window.Text();
  return result;
}

void AddOldStation(const std::string& home, const std::string& name, int period, int backstore) {
  sql::Database db(CatalogFilePath(home), sql::OpenMode::kReadWrite);
  // Names only columns that an old catalog has. 40000.5 and 40001.25 are exact in binary, so the
  // test can compare them with EXPECT_EQ after the round trip.
  auto s = db.Prepare(
      "INSERT INTO CON (NAME, PERIOD, BACKSTORE, DESCRIPT, INCLUDS, EXCLUDS, LASTTERM, NEXTTERM, "
      "BACKTYPE, TIMESYNC, CONFO, DISPLAY) VALUES (?, ?, ?, 'opis', 'C:\\*.*', '*.tmp', 40000.5, "
      "40001.25, 1, 1, 0, 1)");
  s.BindAll(name, period, backstore);
  s.Run();
}

void Touch(const std::string& path) {
  std::ofstream(path) << "x";
}

TEST(CatalogUpgrade, OldCatalogReachesTheSchemaOfANewOneAndASecondRunChangesNothing) {
  TempFolder old_folder, new_folder;
  const std::string old_home = testing::OldCatalog(old_folder);
  const std::string new_home = testing::NewCatalog(new_folder);
  Start(old_home);
  EXPECT_EQ(SchemaDump(old_home), SchemaDump(new_home));
  const std::string once = SchemaDump(old_home);

  // Everything again, also the steps a current catalog skips.
  {
    sql::Database db(CatalogFilePath(old_home), sql::OpenMode::kReadWrite);
    // This version differs from kTestVersion, so SchemaUpgradeNeeded is true again for the Start
    // that follows.
    UpgradeSchema(db, "9.9.9.9");
  }
  Start(old_home);
  EXPECT_EQ(SchemaDump(old_home), once);
  sql::Database db(CatalogFilePath(old_home), sql::OpenMode::kReadOnly);
  for (const char* table : {"CON", "Tasks"}) {
    auto s = db.Prepare("SELECT sql FROM sqlite_master WHERE name = ?");
    s.Bind(1, table);
    ASSERT_TRUE(s.Step());
    EXPECT_NE(s.Text(0).find("TEXT NOT NULL COLLATE NOCASE"), std::string::npos) << table;
  }
}

TEST(CatalogUpgrade, OldStationBecomesTaskPodstawoweAndItsArchivesFollow) {
  TempFolder folder;
  const std::string home = testing::OldCatalog(folder);
  AddOldStation(home, "KSIEGOWA", 3, 5);
  AddOldStation(home, "ON-DEMAND", 0, 0);
  const std::string station = folder / "store/KSIEGOWA.VTF";
  ASSERT_TRUE(fs::ForceFolders(station));
  // The four files cover the cases of RenameOlderArchives: a plain archive, one in upper case that
  // the mask has to match as well, one that already carries a task head, and a file that the mask
  // skips.
  Touch(station + "/20240101vtx101010000.zip");
  Touch(station + "/20240102VTX101010000.ZIP");
  Touch(station + "/(INNE)20240103vtx101010000.zip");
  Touch(station + "/notatki.txt");

  Start(home);

  TVTXDBAbstractionLayer db(testing::TestEnvironment(home));
  // The lower-case name has to find the station stored as KSIEGOWA.
  ASSERT_TRUE(db.SelectStation("ksiegowa"));
  TTaskList tasks = db.LoadTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].TaskName, "PODSTAWOWE");
  // PERIOD 3 and BACKSTORE 5 went in, so the nonzero period gives type 2 with 3 as its data, and 5
  // becomes the rotation.
  EXPECT_EQ(tasks[0].ScheduleType, 2);
  EXPECT_EQ(tasks[0].ScheduleData, 3);
  EXPECT_EQ(tasks[0].RotationBackup, 5);
  EXPECT_EQ(tasks[0].BackType, 1);
  EXPECT_EQ(tasks[0].RangeIncluds, "C:\\*.*");
  EXPECT_EQ(tasks[0].RangeExcluds, "*.tmp");
  EXPECT_TRUE(tasks[0].TaskDefault);
  EXPECT_EQ(tasks[0].LastTerm, 40000.5);
  EXPECT_EQ(tasks[0].NextTerm, 40001.25);
  // The conversion's INSERT does not list RepRemote, so the row takes the column's default.
  EXPECT_EQ(tasks[0].RepRemote, 1);

  ASSERT_TRUE(db.SelectStation("ON-DEMAND"));
  ASSERT_EQ(db.LoadTasks().size(), 1u);
  EXPECT_EQ(db.LoadTasks()[0].ScheduleType, 0);

  std::vector<std::string> names;
  for (const auto& e : fs::ListFolder(station)) names.push_back(e.name);
  // Comparing the whole list also catches an archive left behind under its old name.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "(INNE)20240103vtx101010000.zip", "(PODSTAWOWE)20240101vtx101010000.zip",
                       "(PODSTAWOWE)20240102VTX101010000.ZIP", "notatki.txt"}));
}

TEST(CatalogUpgrade, SeedPatternsComeWithTheirTasks) {
  TempFolder folder;
  TVTXDBAbstractionLayer db(testing::TestEnvironment(testing::NewCatalog(folder)));
  TPatternList patterns = db.Patterns();
  ASSERT_EQ(patterns.size(), 2u);
  // Names come back without their leading dot, and DOKUMENTY comes first although .SYSTEM is
  // inserted first.
  EXPECT_EQ(patterns[0].name, "DOKUMENTY");
  EXPECT_EQ(patterns[1].name, "SYSTEM");
  EXPECT_EQ(patterns[1].settings.DESCRIPT, "Archiwizacja całego systemu");
  EXPECT_TRUE(patterns[1].settings.BACKUPLOCKED);
  EXPECT_FALSE(patterns[0].settings.BACKUPLOCKED);
  ASSERT_EQ(patterns[1].settings.Tasks.size(), 1u);
  const TTask& system = patterns[1].settings.Tasks[0];
  EXPECT_EQ(system.TaskName, "SYSTEM");
  EXPECT_EQ(system.RangeIncluds, "*.*");
  EXPECT_EQ(ReadCommaText(system.RangeExcluds),
            (std::vector<std::string>{"*.tmp", "*.swp", "pagefile.sys", "*\\temp\\*.*",
                                      "*\\temporary internet files\\*.*"}));
  // The parsed list alone would not show whether the entry with spaces is stored in quotes.
  EXPECT_NE(system.RangeExcluds.find("\"*\\temporary internet files\\*.*\""), std::string::npos);
  // 2006-12-21 13:12:56 and 2006-12-21 08:12:00.
  EXPECT_EQ(system.LastTerm, 39072 + (13 * 3600000.0 + 12 * 60000.0 + 56000.0) / 86400000.0);
  // The formula repeats DayAndTime's arithmetic, so exact equality holds.
  EXPECT_EQ(system.NextTerm, 39072 + (8 * 3600000.0 + 12 * 60000.0) / 86400000.0);
  EXPECT_EQ(GetSettingText(db.Database(), "DBProgVer"), testing::kTestVersion);
  EXPECT_EQ(GetSettingText(db.Database(), "ScriptLang"), "JScript");
  EXPECT_EQ(GetSettingInt(db.Database(), "MAXLOGRECORDS"), 10000);
}

TEST(CatalogUpgrade, LookupAndAutoUpdateRows) {
  TempFolder folder;
  const std::string home = testing::NewCatalog(folder);
  sql::Database db(CatalogFilePath(home), sql::OpenMode::kReadOnly);
  struct Case {
    const char* table;
    int64_t rows;
    const char* last;
  } cases[] = {{"LAlerts", 5, "Raport Ostatnie zadanie"},
               {"LRepJobsSummary", 9, "poprzedniego miesiąca"},
               {"LRepJobsUn", 6, "miesiąca"},
               {"LRepJobsStats", 9, "poprzedniego miesiąca"}};
  for (const Case& c : cases) {
    EXPECT_EQ(db.RowCount(c.table), c.rows) << c.table;
    // The text at the highest ID shows that the list ends with the right entry, which the row
    // count alone would not.
    auto s = db.Prepare("SELECT Text FROM " + sql::QuoteIdentifier(c.table) +
                        " ORDER BY ID DESC LIMIT 1");
    ASSERT_TRUE(s.Step());
    EXPECT_EQ(s.Text(0), c.last);
  }
  auto s = db.Prepare(
      "SELECT WORKERS, SERVER, ScheduleType, ScheduleData, ScheduleTime, LastTerm, NextTerm "
      "FROM AUTOUPDATES");
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(s.Integer(0), 1);
  EXPECT_EQ(s.Integer(1), 0);
  EXPECT_EQ(s.Integer(3), 1);
  // 03:00 is 3 / 24 = 0.125 of a day, and LastTerm adds it to day 37398.
  EXPECT_EQ(s.Real(4), 0.125);
  EXPECT_EQ(s.Real(5), 37398.125);
  EXPECT_FALSE(s.Step());
}

TEST(CatalogUpgrade, FragmentTasksBecomeDeltaTasks) {
  TempFolder folder;
  const std::string home = testing::OldCatalog(folder);
  {
    sql::Database db(CatalogFilePath(home), sql::OpenMode::kReadWrite);
    // Creates Tasks early, since the rows below need the table and its FragDiff column before
    // UpgradeTasksTable runs.
    CreateMissingTables(db);
    db.Exec("ALTER TABLE Tasks ADD COLUMN FragDiff INTEGER DEFAULT 0");
    db.Exec(
        "INSERT INTO Tasks (StationName, TaskName, BackType, FragDiff) VALUES "
        "('A', 'T1', 0, 1), ('A', 'T2', 1, 0)");
    db.Exec("INSERT INTO CON (NAME, DISPLAY) VALUES ('A', 1)");
    UpgradeTasksTable(db);
    auto s = db.Prepare("SELECT TaskName, BackType, FragDiff FROM Tasks ORDER BY TaskName");
    ASSERT_TRUE(s.Step());
    // T1 had the flag and goes from 0 to 2; T2 had none and keeps 1.
    EXPECT_EQ(s.Integer(1), 2);
    EXPECT_EQ(s.Integer(2), 0);
    ASSERT_TRUE(s.Step());
    EXPECT_EQ(s.Integer(1), 1);
  }
}

TEST(CatalogUpgrade, OrphanCleanupKeepsStationsThatDifferOnlyInCase) {
  TempFolder folder;
  const std::string home = testing::NewCatalog(folder);
  sql::Database db(CatalogFilePath(home), sql::OpenMode::kReadWrite);
  db.Exec("INSERT INTO CON (NAME, DISPLAY) VALUES ('Biuro', 1)");
  db.Exec(
      "INSERT INTO Tasks (StationName, TaskName) VALUES ('BIURO', 'A'), ('biuro', 'B'), "
      "('GONE', 'C')");
  DeleteOrphanTasks(db);
  // The LIKE filter hides the seed patterns' tasks, which a new catalog holds too. The inner ORDER
  // BY gives group_concat its order.
  auto s = db.Prepare(
      "SELECT group_concat(TaskName, ',') FROM (SELECT TaskName FROM Tasks "
      "WHERE StationName NOT LIKE '.%' ORDER BY TaskName)");
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(s.Text(0), "A,B");
}

TEST(CatalogUpgrade, CurrentCatalogSkipsTheGroupedStepsButStillConvertsWithoutTasks) {
  TempFolder folder;
  const std::string home = testing::NewCatalog(folder);
  {
    sql::Database db(CatalogFilePath(home), sql::OpenMode::kReadWrite);
    // An empty Tasks makes ConvertStationsToTasks do its work even though the version is current.
    // The patterns are still in CON, so the conversion has to replace them.
    db.Exec("DELETE FROM Tasks");
    db.Exec("DELETE FROM LAlerts WHERE ID = 4");
    db.Exec("DROP INDEX IdxLogtime");
  }
  ProgressOperation window;
  CatalogStartupOptions options;
  options.home = home;
  options.program_version = testing::kTestVersion;
  ASSERT_TRUE(RunCatalogStartup(options, window).ok) << window.Text();
  const std::string text = window.Text();
  EXPECT_NE(text.find("#.  Baza danych jest aktualna.\n"), std::string::npos);
  EXPECT_NE(text.find("    konwersja zadań z wcześniejszych wersji zakończona\n"),
            std::string::npos);
  sql::Database db(CatalogFilePath(home), sql::OpenMode::kReadOnly);
  EXPECT_TRUE(db.IndexExists("IdxLogtime"));
  EXPECT_EQ(db.RowCount("Tasks"), 2) << "the seed patterns' tasks";
  // Row 4 stays deleted because EnsureLastJobAlertKind does not run for a current version; the
  // index, by contrast, is back.
  EXPECT_EQ(db.RowCount("LAlerts"), 4) << "step 7 belongs to an upgrade";
}

}  // namespace
}  // namespace vtx
