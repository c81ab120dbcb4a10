/*
 * Runs the whole start-up against real catalogs in temporary folders and checks the result, the
 * window's lines and the files left behind. Tests prepare a catalog, change it through SQL, the
 * access layer or raw bytes, and close it before calling Start. Start releases the catalog's lock
 * again, so a test can start the same home twice or open the file afterwards. The last group
 * overwrites pages on disk to see what a repair saves and which copies survive.
 */
#include "server/catalog/catalog_startup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "common/commands.h"
#include "platform/file_io.h"
#include "server/catalog/catalog_layer.h"
#include "server/catalog/catalog_test_support.h"
#include "server/catalog/settings_row.h"

namespace vtx {
namespace {

using testing::TempFolder;

// Lines serve exact matches, while the joined text serves searches for fragments and the messages
// of failed checks.
struct Started {
  CatalogStartupResult result;
  std::vector<std::string> lines;
  std::string text;
};

Started Start(const std::string& home, bool unclean = false, bool compact = false) {
  ProgressOperation window{std::string(kStartupCaption)};
  CatalogStartupOptions options;
  options.home = home;
  options.program_version = testing::kTestVersion;
  options.unclean_end = unclean;
  options.compact_requested = compact;
  options.help_url = "https://pomoc.example/vtx";
  // Braced initialisers are evaluated from left to right, so the run is over before the window's
  // lines are read. With parentheses that order would not be guaranteed.
  Started s{RunCatalogStartup(options, window), window.Lines(), window.Text()};
  // In the server the lock lives as long as the result; here it would block the next Start on the
  // same home.
  s.result.lock.Release();
  return s;
}

bool HasLine(const Started& s, std::string_view line) {
  return std::find(s.lines.begin(), s.lines.end(), line) != s.lines.end();
}

int64_t Rows(const std::string& path, const std::string& table) {
  sql::Database db(path, sql::OpenMode::kReadOnly);
  return db.RowCount(table);
}

// Compares the complete list, so an added, missing or moved line fails the test. The two stations
// counted are the patterns .DOKUMENTY and .SYSTEM of a new catalog, which the cleaning spares.
TEST(CatalogStartup, CleanStartWritesThePhasesAndSkipsCompaction) {
  TempFolder folder;
  const std::string home = testing::NewCatalog(folder);
  Started s = Start(home);
  ASSERT_TRUE(s.result.ok) << s.text;
  const std::vector<std::string> expected = {
      "FAZA I. Inicjalizacja baz danych...",
      "",
      "  Próba otwarcia bazy danych (VTXDataBase.abs)...",
      "  Próba otwarcia bazy danych zakończona pomyślnie.",
      "",
      "#.  Pobieranie wersji bazy danych...",
      "#.  Baza danych jest aktualna.",
      "A.  Baza połączeń",
      "    liczba rekordów: 2",
      "    trwa czyszczenie...",
      "    czyszczenie zakończone",
      "    liczba rekordów: 2",
      "",
      "B.  Baza ścieżek",
      "    liczba rekordów: 1",
      "    trwa czyszczenie...",
      "    czyszczenie zakończone",
      "    weryfikacja zakończona",
      "    liczba rekordów: 1",
      "",
      "C.  Baza ustawień",
      "    liczba rekordów: 1",
      "    trwa czyszczenie...",
      "    czyszczenie zakończone",
      "    weryfikacja zakończona",
      "    liczba rekordów: 1",
      "",
      "D.  Baza dziennika zdarzeń",
      "    liczba rekordów: 0",
      "",
      "E.  Baza zadań",
      "FAZA I. Inicjalizacja baz danych zakończona.",
      "",
      "",
      "FAZA II. Kompaktowanie baz danych...",
      "FAZA II. Kompaktowanie baz danych pominięte.",
      "",
      "",
      "FAZA III. Wykonywanie kopii zapasowej baz danych...",
      " Kopia wykonana. Duplikat bazy znajduje się w pliku VTXDataBase.bak",
      "FAZA III. Wykonywanie kopii zapasowej baz danych zakończone.",
  };
  EXPECT_EQ(s.lines, expected);
  // SQLite removes the -wal file when the last connection closes, so a remaining one would point
  // to a connection still open.
  EXPECT_FALSE(fs::FileExists(folder / "VTXDataBase.abs-wal")) << "nothing left open";
  EXPECT_EQ(Rows(folder / "VTXDataBase.bak", "CON"), 2);
}

// The file is sound here: the repair runs because of the unclean end alone, so repaired is true
// while salvaged stays false. The same flag makes phase II compact.
TEST(CatalogStartup, UncleanEndRepairsAndCompactsAgain) {
  TempFolder folder;
  const std::string home = testing::NewCatalog(folder);
  Started s = Start(home, /*unclean=*/true);
  ASSERT_TRUE(s.result.ok) << s.text;
  EXPECT_TRUE(HasLine(s, "  Naprawianie bazy danych..."));
  EXPECT_TRUE(HasLine(s, "  Operacja może potrwać kilka minut"));
  EXPECT_TRUE(HasLine(s, "  Naprawianie bazy danych zakończone."));
  EXPECT_TRUE(HasLine(s, "FAZA II. Kompaktowanie baz danych zakończone."));
  EXPECT_TRUE(s.result.repaired);
  EXPECT_FALSE(s.result.salvaged);
  EXPECT_FALSE(fs::FileExists(folder / "VTXDataBase.abs.tmp"));
}

// A forked child holds the lock while the parent tries to start. One pipe tells the parent that
// the lock is taken, the other keeps the child alive until the parent is done.
TEST(CatalogStartup, CatalogHeldByAnotherProcessStopsPhaseOne) {
  TempFolder folder;
  const std::string home = testing::NewCatalog(folder);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(release[1]);  // so that the parent's close ends the wait below
    CatalogLock lock = CatalogLock::Acquire(home);
    char c = 1;
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    // Leaves without running the exit handlers or flushing the buffers that were inherited from
    // the test process.
    _exit(0);
  }
  char c;
  // Blocks until the child has the lock; without this wait the start could win the race and
  // succeed.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  Started s = Start(home);
  // This was the last open write end, so the child's read returns 0 and the child exits. Waiting
  // for it makes sure that the lock is gone before the second start below.
  close(release[1]);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  close(release[0]);

  EXPECT_FALSE(s.result.ok);
  EXPECT_TRUE(HasLine(s,
                      "  Wystąpił błąd podczas próby otwarcia bazy danych. Sprawdź atrybuty oraz "
                      "prawa dostępu do pliku."))
      << s.text;
  EXPECT_TRUE(HasLine(s, "BŁĄD KRYTYCZNY. Operacja nie została zakończona z powodu:"));
  EXPECT_NE(s.result.error.find("jest używana przez inny proces"), std::string::npos);
  // The system code of the refused lock has to travel through the exception into the help address.
  EXPECT_TRUE(HasLine(s, "https://pomoc.example/vtx?error=" + std::to_string(EWOULDBLOCK) +
                             "&version=" + testing::kTestVersion));
  EXPECT_EQ(s.lines.back(), "Naciśnij ESC, aby zakończyć działanie programu.");
  // The failure comes before the database is opened, so the version step must not show up.
  EXPECT_FALSE(HasLine(s, "#.  Pobieranie wersji bazy danych..."));

  // Once the other process is gone the start goes through.
  EXPECT_TRUE(Start(home).result.ok);
}

// The folder is empty, so opening the file for writing fails with ENOENT, and the failed start
// must not leave a new file behind.
TEST(CatalogStartup, MissingCatalogIsNeverCreatedSilently) {
  TempFolder folder;
  Started s = Start(folder.Path());
  EXPECT_FALSE(s.result.ok);
  EXPECT_EQ(s.result.os_error, ENOENT);
  EXPECT_FALSE(fs::FileExists(folder / "VTXDataBase.abs"));
}

// Five rows above the limit of 10000 that a new catalog carries, so exactly five must go.
TEST(CatalogStartup, LogAboveItsLimitLosesItsOldestRows) {
  TempFolder folder;
  const std::string home = testing::NewCatalog(folder);
  {
    sql::Database db(CatalogFilePath(home), sql::OpenMode::kReadWrite);
    sql::Transaction tx(db);
    auto insert =
        db.Prepare("INSERT INTO LOG (NAME, LOGTIME, LVL, TEXT) VALUES ('PC', ?, 2000, ?)");
    // Written out of time order, so that the oldest are not simply the first rows.
    for (int i = 0; i < 10005; ++i) {
      // 7919 and 10005 share no factor, so each t from 0 to 10004 occurs once, in mixed order: 0,
      // 7919, 5833 and so on. A trim by rowid alone would delete the wrong entries and fail the
      // test.
      const int t = (i * 7919) % 10005;
      // The time grows with t, so 'wpis 0' is the oldest entry whatever its place in the table.
      insert.BindAll(40000.0 + t / 100000.0, "wpis " + std::to_string(t));
      insert.Run();
      insert.Reset();
    }
    tx.Commit();
  }
  Started s = Start(home);
  ASSERT_TRUE(s.result.ok) << s.text;
  EXPECT_TRUE(HasLine(s, "    trwa usuwanie wpisów..."));
  EXPECT_TRUE(HasLine(s, "    usuwanie wpisów zakończone"));
  EXPECT_TRUE(HasLine(s, "    liczba rekordów: 10000"));
  sql::Database db(CatalogFilePath(home), sql::OpenMode::kReadOnly);
  auto s2 = db.Prepare(
      "SELECT count(*) FROM LOG WHERE TEXT IN ('wpis 0','wpis 1','wpis 2','wpis 3','wpis 4','wpis "
      "5')");
  ASSERT_TRUE(s2.Step());
  // Entries 0 to 4 are the five removed, which leaves one of the six names asked for.
  EXPECT_EQ(s2.Integer(0), 1) << "only 'wpis 5' of the six oldest stays";
}

// The setting asks for one clearing: the start empties the log, resets the setting and compacts,
// although neither an unclean end nor a compaction was requested.
TEST(CatalogStartup, ClearLogEmptiesTheLogAndCompacts) {
  TempFolder folder;
  const std::string home = testing::NewCatalog(folder);
  {
    // The block closes this connection before Start opens and compacts the same file.
    TVTXDBAbstractionLayer db(testing::TestEnvironment(home));
    db.Log("PC", 2000, "stary wpis", "", 0, 0);
    SetSettingBool(db.Database(), "CLEARLOG", true);
  }
  Started s = Start(home);
  ASSERT_TRUE(s.result.ok) << s.text;
  EXPECT_TRUE(s.result.log_emptied);
  EXPECT_TRUE(HasLine(s, "FAZA II. Kompaktowanie baz danych zakończone."));
  EXPECT_EQ(Rows(CatalogFilePath(home), "LOG"), 0);
  TVTXDBAbstractionLayer db(testing::TestEnvironment(home));
  EXPECT_FALSE(GetSettingBool(db.Database(), "CLEARLOG"));
}

// Shows the two sides of the row check: a missing row is filled in, but a surplus settings row is
// not removed and stops the start with STA02.
TEST(CatalogStartup, EmptyStoreGetsARowAndTwoSettingsRowsStopTheStart) {
  TempFolder folder;
  const std::string home = testing::NewCatalog(folder);
  {
    sql::Database db(CatalogFilePath(home), sql::OpenMode::kReadWrite);
    db.Exec("DELETE FROM STO");
  }
  ASSERT_TRUE(Start(home).result.ok);
  EXPECT_EQ(Rows(CatalogFilePath(home), "STO"), 1);
  {
    sql::Database db(CatalogFilePath(home), sql::OpenMode::kReadWrite);
    db.Exec("INSERT INTO SETTINGS DEFAULT VALUES");
  }
  Started s = Start(home);
  EXPECT_FALSE(s.result.ok);
  EXPECT_EQ(s.result.error, "Błąd wewnętrzny STA02 - Błąd w bazie ustawień! Liczba rekordów <> 1.");
  EXPECT_TRUE(
      HasLine(s, "Kopia bazy danych VTXDataBase.abs znajduje się w pliku VTXDatabase.bak."));
}

// The hidden 'UKRYTA' must go and the visible 'WIDOCZNA' must stay, next to the two dotted
// patterns.
TEST(CatalogStartup, HiddenStationsGoAtStartButPatternsStay) {
  TempFolder folder;
  const std::string home = testing::NewCatalog(folder);
  {
    sql::Database db(CatalogFilePath(home), sql::OpenMode::kReadWrite);
    db.Exec("INSERT INTO CON (NAME, DISPLAY) VALUES ('UKRYTA', 0), ('WIDOCZNA', 1)");
  }
  ASSERT_TRUE(Start(home).result.ok);
  sql::Database db(CatalogFilePath(home), sql::OpenMode::kReadOnly);
  // The inner query sorts the names, so the joined text can be compared as a whole; a dot sorts
  // before the letters.
  auto s = db.Prepare("SELECT group_concat(NAME, ',') FROM (SELECT NAME FROM CON ORDER BY NAME)");
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(s.Text(0), ".DOKUMENTY,.SYSTEM,WIDOCZNA");
}

// A home without a "Scripts" folder converts into the template the program ships with.
TEST(CatalogStartup, OlderServerCommandsGoIntoTheShippedTemplateWhenTheHomeHasNone) {
  TempFolder folder;
  const std::string home = testing::NewCatalog(folder);
  const std::string old_list = EncryptCommandList(CommandListText(
      {"ONSTART TRUE notepad.exe plik.txt", "AFTERBACKUP FALSE raport.sh wynik.txt"}));
  {
    sql::Database db(CatalogFilePath(home), sql::OpenMode::kReadWrite);
    // The old version number makes the start treat the catalog as due for an upgrade; without it
    // the commands would not be converted at all.
    auto s = db.Prepare("UPDATE SETTINGS SET Commands = ?, DBProgVer = '1.0.0.0'");
    s.Bind(1, old_list);
    s.Run();
  }
  ASSERT_TRUE(Start(home).result.ok);
  TVTXDBAbstractionLayer db(testing::TestEnvironment(home));
  const std::string script = GetSettingSecretBlob(db.Database(), "ScriptCode");
  // The TRUE of the old command turns up as the closing 1 of the call, and the FALSE of the next
  // one as 0.
  EXPECT_NE(script.find("SScript.Run(\"notepad.exe plik.txt\" , 1);"), std::string::npos) << script;
  EXPECT_NE(script.find("SScript.Run(\"raport.sh wynik.txt\"  + Comp + \" \" + Task + \" \" + "
                        "File + \" \" + Error, 0);"),
            std::string::npos)
      << script;
  // No command was given for this function, so it can only come from the shipped template.
  EXPECT_NE(script.find("function BeforeBackup(Comp, Task, File)"), std::string::npos);
}

// Here the home has a template of its own, with two functions only, so the exact comparison below
// also proves that the shipped one was not used.
TEST(CatalogStartup, OlderServerCommandsBecomeScriptAndResources) {
  TempFolder folder;
  const std::string home = testing::NewCatalog(folder);
  ASSERT_TRUE(fs::ForceFolders(folder / "Scripts"));
  std::ofstream(folder / "Scripts/ServerJScript.set")
      << "function OnStart(App)\r\n{\r\n}\r\nfunction AfterBackup(Comp, Task, File, "
         "Error)\r\n{\r\n}\r\n";
  // The first command belongs in the script, the second, a drive mapping, in the network
  // resources.
  const std::string old_list = EncryptCommandList(CommandListText(
      {"ONSTART TRUE notepad.exe plik.txt", "AUTO TRUE MAP x:=\\\\serwer\\dane;jan;tajne"}));
  {
    sql::Database db(CatalogFilePath(home), sql::OpenMode::kReadWrite);
    auto s = db.Prepare("UPDATE SETTINGS SET Commands = ?, DBProgVer = '1.0.0.0'");
    s.Bind(1, old_list);
    s.Run();
  }
  Started s = Start(home);
  ASSERT_TRUE(s.result.ok) << s.text;
  EXPECT_TRUE(HasLine(s, "    konwersja poleceń z wcześniejszych wersji..."));
  EXPECT_TRUE(HasLine(s, "    konwersja poleceń z wcześniejszych wersji zakończona"));
  TVTXDBAbstractionLayer db(testing::TestEnvironment(home));
  // The old field must be empty, otherwise a later upgrade would convert the commands again.
  EXPECT_EQ(GetSettingText(db.Database(), "Commands"), "");
  // The separators of the mapping become commas, with one more after the last field.
  EXPECT_EQ(GetSettingSecretBlob(db.Database(), "NetworkRes"), "x:,\\\\serwer\\dane,jan,tajne,");
  EXPECT_EQ(GetSettingSecretBlob(db.Database(), "ScriptCode"),
            "function OnStart(App)\r\n  SScript.Run(\"notepad.exe plik.txt\" , 1);\r\n{\r\n}\r\n"
            "function AfterBackup(Comp, Task, File, Error)\r\n{\r\n}\r\n");
  // The version is written at the end of phase I, so the next start finds nothing to upgrade.
  EXPECT_EQ(GetSettingText(db.Database(), "DBProgVer"), testing::kTestVersion);
}

// ---- Damage on disk ----------------------------------------------------------------------

void FillCatalog(const std::string& home, int log_rows) {
  TVTXDBAbstractionLayer db(testing::TestEnvironment(home));
  for (const char* name : {"KADRY", "MAGAZYN", "SEKRETARIAT"}) {
    db.SelectStation(name);
    // DISPLAY must be 1, since the start deletes hidden stations whose names have no leading dot.
    db.Database().SetStationFields({"DISPLAY", "DESCRIPT"},
                                   {int64_t{1}, std::string("stacja ") + name}, true);
  }
  // One transaction around all the entries spares a commit for each of them.
  sql::Transaction tx(db.Database().Connection());
  // The 150 dots make each entry long, so that a few overwritten pages hit only a small part of
  // the log.
  for (int i = 0; i < log_rows; ++i)
    db.Log("KADRY", 2000, "zdarzenie numer " + std::to_string(i) + std::string(150, '.'), "", 0, 0);
  tx.Commit();
}

// Overwrites whole pages in the last third of the file, where the log's rows lie.
void DamagePages(const std::string& path, int first_from_end, int count) {
  // Opening with both in and out keeps the existing content; out alone would truncate the file.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(0, std::ios::end);
  const int64_t pages = static_cast<int64_t>(f.tellg()) / 4096;
  const std::string garbage(4096, '\xA5');
  for (int i = 0; i < count; ++i) {
    // With 200 pages, a call with 60 and 6 overwrites the pages at index 140 to 145, counted from
    // 0.
    f.seekp((pages - first_from_end + i) * 4096);
    f.write(garbage.data(), garbage.size());
  }
}

// Follows a damaged catalog through the repair: unreadable log rows are lost, the rest and the
// stations stay, and both the damaged file and the copy from before it are kept.
TEST(CatalogStartup, DamagedCatalogIsRepairedKeepingWhatCouldBeRead) {
  TempFolder folder;
  const std::string home = testing::NewCatalog(folder);
  FillCatalog(home, 3000);
  ASSERT_TRUE(Start(home).result.ok);  // makes the copy from before the damage
  DamagePages(CatalogFilePath(home), 60, 6);

  Started s = Start(home, /*unclean=*/true);
  ASSERT_TRUE(s.result.ok) << s.text;
  EXPECT_TRUE(s.result.salvaged) << s.text;
  EXPECT_TRUE(HasLine(s, "  Naprawianie bazy danych..."));
  EXPECT_TRUE(HasLine(s, "  Naprawianie bazy danych zakończone."));
  EXPECT_NE(s.text.find("  Tabela LOG: odzyskano rekordów: "), std::string::npos) << s.text;

  const std::string catalog = CatalogFilePath(home);
  {
    sql::Database db(catalog, sql::OpenMode::kReadOnly);
    auto check = db.Prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.Step());
    EXPECT_EQ(check.Text(0), "ok");
  }
  const int64_t log_rows = Rows(catalog, "LOG");
  // The bounds are loose because the number of rows lost depends on which pages were hit, but some
  // must be lost and most must survive.
  EXPECT_GT(log_rows, 2500) << "the readable rows are kept";
  EXPECT_LT(log_rows, 3000) << "the overwritten ones are lost";
  TVTXDBAbstractionLayer db(testing::TestEnvironment(home));
  ASSERT_TRUE(db.SelectStation("MAGAZYN"));
  EXPECT_EQ(db.LoadSettings().DESCRIPT, "stacja MAGAZYN");
  EXPECT_EQ(db.Patterns().size(), 2u);

  // The damaged original and the only copy from before the repair both stay.
  std::vector<std::string> damaged, kept;
  for (const auto& e : fs::ListFolder(home)) {
    if (e.name.ends_with(".damaged")) damaged.push_back(e.name);
    // The "2" after the dot tells the kept copy from the plain VTXDataBase.bak, which ends in
    // ".bak" as well.
    if (e.name.starts_with("VTXDataBase.2") && e.name.ends_with(".bak")) kept.push_back(e.name);
  }
  EXPECT_EQ(damaged.size(), 1u);
  ASSERT_EQ(kept.size(), 1u);
  // The kept copy still has all 3000 entries, while the new one matches the repaired catalog.
  EXPECT_EQ(Rows(folder / kept[0], "LOG"), 3000);
  EXPECT_EQ(Rows(folder / "VTXDataBase.bak", "LOG"), log_rows);
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Damage can make the opening or the check itself throw; the message is then returned as the
// answer, so callers only compare with "ok".
std::string QuickCheck(const std::string& path) {
  try {
    sql::Database db(path, sql::OpenMode::kReadOnly);
    auto check = db.Prepare("PRAGMA quick_check");
    return check.Step() ? check.Text(0) : std::string();
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(CatalogStartup, DamagedPageAfterACleanRunLeavesTheGoodCopyAndRepairs) {
  TempFolder folder;
  const std::string home = testing::NewCatalog(folder);
  FillCatalog(home, 3000);
  ASSERT_TRUE(Start(home).result.ok);
  const std::string good_copy = FileBytes(folder / "VTXDataBase.bak");
  ASSERT_FALSE(good_copy.empty());
  DamagePages(CatalogFilePath(home), 30, 1);
  // Makes sure that the overwritten page is one the check notices, otherwise the test would prove
  // nothing.
  ASSERT_NE(QuickCheck(CatalogFilePath(home)), "ok");

  Started s = Start(home);
  // Compared byte by byte, as even a rewritten copy with the same rows would mean that it had been
  // touched.
  EXPECT_EQ(FileBytes(folder / "VTXDataBase.bak"), good_copy) << s.text;
  EXPECT_TRUE(s.result.copy_refused) << s.text;
  EXPECT_TRUE(s.result.repaired) << s.text;
  EXPECT_TRUE(HasLine(s, "  Naprawianie bazy danych zakończone.")) << s.text;
  EXPECT_EQ(QuickCheck(CatalogFilePath(home)), "ok");
}

// The first page holds the SQLite header and the root of the schema table, so without it the file
// cannot be opened as a database at all.
TEST(CatalogStartup, CatalogWithItsFirstPageGoneStillStarts) {
  TempFolder folder;
  const std::string home = testing::NewCatalog(folder);
  {
    std::fstream f(CatalogFilePath(home), std::ios::in | std::ios::out | std::ios::binary);
    f.write(std::string(4096, '\0').data(), 4096);
  }
  Started s = Start(home, /*unclean=*/true);
  // Success is expected even so, with the upgrade line showing that the rebuilt catalog went
  // through the upgrade steps.
  ASSERT_TRUE(s.result.ok) << s.text;
  EXPECT_TRUE(s.result.salvaged);
  EXPECT_TRUE(HasLine(s, "#.  Aktualizacja bazy danych...")) << "rebuilt from the base tables";
}

}  // namespace
}  // namespace vtx
