// The administrator's tool writing stations, tasks, the store and archive passwords into real
// catalogs: vtxtool station, store and password.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/comma_text.h"
#include "platform/file_io.h"
#include "server/catalog/catalog_layer.h"
#include "server/catalog/catalog_maintenance_lock.h"
#include "server/catalog/catalog_test_support.h"
#include "server/catalog/settings_row.h"
#include "tests/program_test_support.h"

namespace vtx {
namespace {

using testing::TempFolder;

using testing::ToolRun;

// Drives vtxtool's station, store and password commands as an administrator would and checks their
// exit codes and Polish messages. Tool() passes a command line and optional standard input to the
// program; the fixture supplies a new catalog and the option that selects it. Results are read
// back in two ways, through further tool commands and through the server's own catalog layer. The
// last two tests let the test play a server that is writing to the catalog or replacing it while
// the tool runs.
ToolRun Tool(const std::string& arguments, const std::string& input = "") {
  return testing::RunVtxtool(arguments, input);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class StationCommands : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so folder_ must stay before home_,
  // and home_ before catalog_. catalog_ starts with a space because it is appended straight to a
  // command.
  StationCommands() : home_(testing::NewCatalog(folder_)), catalog_(" --catalog " + home_) {}

  TempFolder folder_;
  std::string home_;
  std::string catalog_;
};

TEST_F(StationCommands, AddShowListAndUpdateAStation) {
  // The password comes first because the task below asks for encryption, which the tool can refuse
  // while no password is set.
  ASSERT_EQ(Tool("password add" + catalog_, "tajne-hasło").code, 0);
  // The single quotes are for the shell. They keep the comma text in one argument, and its inner
  // double quotes protect the space in the second path, so two folders come out.
  ToolRun add = Tool(
      "station add biuro-1 --include '/home/jan,\"/srv/Moje dokumenty\"' --exclude "
      "'*.tmp' --task nocne --at 23:30 --every-days 2 --type 2 --crypto 1" +
      catalog_);
  ASSERT_EQ(add.code, 0) << add.output;
  EXPECT_TRUE(Contains(add.output, "Dodano stację BIURO-1; dodano zadanie NOCNE.")) << add.output;
  EXPECT_TRUE(Contains(add.output, "co 2 dni o 23:30")) << add.output;

  {
    // The block closes this connection before the tool writes to the catalog again.
    TVTXDBAbstractionLayer db(testing::TestEnvironment(home_));
    ASSERT_TRUE(db.SelectStation("BIURO-1"));
    const TTask t = db.FindTask("");
    EXPECT_EQ(t.TaskName, "NOCNE");
    EXPECT_EQ(t.ScheduleType, stEveryNDays);
    EXPECT_EQ(t.ScheduleData, 2);
    EXPECT_EQ(t.BackType, btDelta);
    EXPECT_EQ(t.CryptoType, ctRijndael);
    EXPECT_EQ(ReadCommaText(t.RangeIncluds),
              (std::vector<std::string>{"/home/jan", "/srv/Moje dokumenty"}));
    EXPECT_EQ(t.RangeExcluds, "*.tmp");
    // Times count in days, so 1.0 / 86400 is one second. The next term may not lie in the past by
    // more than that.
    EXPECT_GE(t.NextTerm, Now() - 1.0 / 86400);
    // Skips the ten characters of the date and the separator after it, leaving the time of day.
    EXPECT_EQ(DateTimeText(t.NextTerm).substr(11), "23:30:00");
    // The station has one task so far, so its next term is also the station's.
    EXPECT_EQ(db.LoadSettings().Terms.NextTerm, t.NextTerm);
  }

  // Adding a station that exists must update it and add the second task beside the first.
  ToolRun second =
      Tool("station add BIURO-1 --include /home --task DZIENNE --at 12:00 --type 1" + catalog_);
  ASSERT_EQ(second.code, 0) << second.output;
  EXPECT_TRUE(Contains(second.output, "Zaktualizowano stację BIURO-1; dodano zadanie DZIENNE."));
  // The station and the task are found again in another letter case. The command gives no --at, so
  // the earlier schedule of 23:30 every two days is dropped and the task is shown below as run on
  // demand.
  ToolRun update = Tool("station add Biuro-1 --task Nocne --include /etc" + catalog_);
  ASSERT_EQ(update.code, 0) << update.output;
  EXPECT_TRUE(Contains(update.output, "zaktualizowano zadanie NOCNE.")) << update.output;

  ToolRun show = Tool("station show biuro-1" + catalog_);
  ASSERT_EQ(show.code, 0) << show.output;
  EXPECT_TRUE(Contains(show.output, "Stacja BIURO-1 (włączona)")) << show.output;
  EXPECT_TRUE(Contains(show.output, "zadanie NOCNE<DOMYŚLNE>\n    termin:          na żądanie\n"))
      << show.output;
  EXPECT_TRUE(Contains(show.output, "zadanie DZIENNE\n    termin:          codziennie o 12:00\n"))
      << show.output;
  EXPECT_TRUE(Contains(show.output, "typ:             1 Pełna")) << show.output;
  EXPECT_TRUE(Contains(show.output, "włączone:        /etc")) << show.output;

  // A station without a scheduled task shows --- as its next term in the list.
  ASSERT_EQ(Tool("station add drugi --include /" + catalog_).code, 0);
  ToolRun list = Tool("station list" + catalog_);
  ASSERT_EQ(list.code, 0) << list.output;
  EXPECT_TRUE(Contains(list.output, "BIURO-1\twłączona\tzadań: 2\tnastępny termin: "))
      << list.output;
  // The fragment runs across a line end: DZIENNE, the one task of BIURO-1 with a time, closes its
  // line, and DRUGI opens the next.
  EXPECT_TRUE(Contains(list.output, " DZIENNE\nDRUGI\twłączona\tzadań: 1\tnastępny termin: ---\n"))
      << list.output;
}

TEST_F(StationCommands, BadInputGivesAPolishMessageAndAFailureCode) {
  struct Case {
    // A command line the tool must refuse, and a fragment its output must contain.
    std::string arguments;
    std::string message;
  };
  // The name is needed in the table now; the file itself is created below, before the commands
  // run.
  const std::string store_file = folder_ / "plik";
  // The values sit just outside what is accepted: 25:00 has too high an hour, 8.30 has no colon, 0
  // days is no interval. The case with --crypto 2 relies on this catalog having no password.
  const Case cases[] = {
      {"station show NIEMA" + catalog_, "Brak stacji NIEMA w bazie danych."},
      {"station add S --include /x --at 25:00" + catalog_, "Niewłaściwa godzina \"25:00\""},
      {"station add S --include /x --at 8.30" + catalog_, "Niewłaściwa godzina"},
      {"station add S --include /x --at 08:00 --every-days 0" + catalog_,
       "Niewłaściwa wartość opcji --every-days: \"0\""},
      {"station add S --include /x --at 08:00 --every-days dwa" + catalog_,
       "Niewłaściwa wartość opcji --every-days"},
      {"station add S --include /x --every-days 2" + catalog_, "wymaga godziny (--at GG:MM)"},
      {"station add S --include /x --type 3" + catalog_, "Niewłaściwa wartość opcji --type"},
      {"station add S --include /x --crypto -1" + catalog_, "Niewłaściwa wartość opcji --crypto"},
      {"station add S --include /x --crypto 2" + catalog_,
       "Zadanie wymaga szyfrowania archiwum, ale nie ustawiono hasła szyfrowania archiwów."},
      {"station add S" + catalog_, "(--include) nie może być pusta"},
      {"station add S --include ''" + catalog_, "(--include) nie może być pusta"},
      {"station add 'a/b' --include /x" + catalog_, "Niewłaściwa nazwa stacji"},
      {"station add S --include /x --task 'a b'" + catalog_, "Niewłaściwa nazwa zadania"},
      {"station add S --include /x --bez-sensu 1" + catalog_, "nieznana opcja: --bez-sensu"},
      {"station add --include /x" + catalog_, "użycie: vtxtool station add"},
      {"store set archiwa" + catalog_, "musi być bezwzględna"},
      {"store set " + store_file + catalog_, "nie jest folderem"},
      {"station list --catalog " + (folder_ / "brak"), "Brak pliku bazy danych"},
  };
  {
    // Creates an empty plain file, so the path given to the store exists but is no folder.
    FILE* f = std::fopen(store_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  for (const Case& c : cases) {
    // The checks below are not fatal, so one wrong message does not hide the cases after it.
    ToolRun run = Tool(c.arguments);
    EXPECT_NE(run.code, 0) << c.arguments;
    EXPECT_TRUE(Contains(run.output, c.message)) << c.arguments << "\n" << run.output;
  }
  // Several refused commands name the station S; an empty list shows that none left a partly
  // written row.
  ToolRun list = Tool("station list" + catalog_);
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.output, "") << "nothing was written";
}

TEST_F(StationCommands, PolishLettersOfANameFoldLikeTheOthers) {
  ToolRun add = Tool("station add ZAŻÓŁĆ --include /home" + catalog_);
  ASSERT_EQ(add.code, 0) << add.output;
  // Folding only the ASCII letters would leave ż, ó, ł and ć as typed, and neither spelling would
  // find the station.
  for (const std::string typed : {"zażółć", "Zażółć"}) {
    ToolRun show = Tool("station show " + typed + catalog_);
    ASSERT_EQ(show.code, 0) << typed << "\n" << show.output;
    EXPECT_TRUE(Contains(show.output, "Stacja ZAŻÓŁĆ (włączona)")) << show.output;
  }
  // Adding under another spelling must reach the same row, not create a second station that
  // differs in case.
  ToolRun again = Tool("station add zażółć --include /etc" + catalog_);
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_TRUE(Contains(again.output, "Zaktualizowano stację ZAŻÓŁĆ")) << again.output;
}

TEST_F(StationCommands, ANameOutsideTheStationNameRuleIsRefused) {
  // The quotes keep the shell from splitting at the semicolon or the space, so the tool itself
  // sees the bad name. A dash is allowed inside a name but not at its start, hence -a.
  for (const std::string name : {"'a;b'", "'a b'", "-a"}) {
    ToolRun run = Tool("station add " + name + " --include /home" + catalog_);
    EXPECT_NE(run.code, 0) << name;
    EXPECT_TRUE(Contains(run.output,
                         "Dozwolone są litery, cyfry, \"_\", \"-\" i \".\" (najwyżej 63 "
                         "znaki), na początku litera, cyfra lub \"_\"."))
        << name << "\n"
        << run.output;
  }
  EXPECT_EQ(Tool("station list" + catalog_).output, "") << "nothing was written";
}

TEST_F(StationCommands, StoreSetCreatesTheFolderAndWritesTheStore) {
  // Neither folder of this path exists yet, so the command has to create the parent as well.
  const std::string store = folder_ / "nowy/magazyn";
  ToolRun set = Tool("store set " + store + catalog_);
  ASSERT_EQ(set.code, 0) << set.output;
  EXPECT_EQ(set.output, "Utworzono folder " + store + ".\nMagazyn archiwów: " + store + "\n");
  EXPECT_TRUE(fs::FolderExists(store));
  TVTXDBAbstractionLayer db(testing::TestEnvironment(home_));
  // Read through the layer the server uses, to show that the tool wrote the value where the server
  // looks for it.
  EXPECT_EQ(db.GetDestationFolder(), store);
  EXPECT_EQ(Tool("store show" + catalog_).output, "Magazyn archiwów: " + store + "\n");
}

TEST_F(StationCommands, StoreSetWritesTheCanonicalPath) {
  const std::string store = folder_ / "magazyn";
  // The typed path has an additional leading slash, a detour through x/.. and a trailing ./ to be
  // removed. The folder x is never created, so the detour has to be resolved from the text alone.
  ToolRun set = Tool("store set /" + (folder_ / "x/../magazyn/./") + catalog_);
  ASSERT_EQ(set.code, 0) << set.output;
  EXPECT_EQ(set.output, "Utworzono folder " + store + ".\nMagazyn archiwów: " + store + "\n");
  EXPECT_EQ(Tool("store show" + catalog_).output, "Magazyn archiwów: " + store + "\n");
}

TEST_F(StationCommands, APasswordFromStandardInputIsStoredEncipheredAndNeverShown) {
  const std::string secret = "Zażółć-gęślą-42";
  ToolRun add = Tool("password add --hint 'pierwsze hasło'" + catalog_, secret);
  ASSERT_EQ(add.code, 0) << add.output;
  // Checked on the output of the command that received the password, where an echo would be most
  // likely.
  EXPECT_FALSE(Contains(add.output, secret)) << add.output;
  EXPECT_TRUE(Contains(add.output, "Haseł na liście (pozostałe odczytują starsze archiwa): 1"));

  TVTXDBAbstractionLayer db(testing::TestEnvironment(home_));
  EXPECT_EQ(db.CurrentPassword(), secret);
  // The raw setting is compared with the plain password, while CurrentPassword() above must still
  // give it back readable.
  EXPECT_FALSE(Contains(GetSettingText(db.Database(), "ZIPPWD"), secret)) << "stored enciphered";
  // The hint is the third field of the list. at() throws if the list is shorter, which fails the
  // test instead of reading past its end.
  EXPECT_EQ(ReadCommaText(db.GetZipPasswords()).at(2), "pierwsze hasło");

  ToolRun next = Tool("password add" + catalog_, "drugie");
  ASSERT_EQ(next.code, 0) << next.output;
  // The connection was opened before the tool ran, so this also shows that a change by another
  // process is seen without reopening.
  EXPECT_EQ(db.CurrentPassword(), "drugie");
  // The newest password comes first and is the current one; the older one stays on the list for
  // archives made with it.
  EXPECT_EQ(ReadCommaText(db.Passwords()), (std::vector<std::string>{"drugie", secret}));

  ToolRun empty = Tool("password add" + catalog_);
  EXPECT_NE(empty.code, 0);
  EXPECT_TRUE(Contains(empty.output, "Hasło nie może być puste.")) << empty.output;
  EXPECT_NE(Tool("password add drugie" + catalog_).code, 0) << "never from the command line";
  // Neither refused command may have changed the current password.
  EXPECT_EQ(db.CurrentPassword(), "drugie");

  ToolRun crypto = Tool("station add S --include /x --crypto 3" + catalog_);
  EXPECT_EQ(crypto.code, 0) << "a password is set now: " << crypto.output;
}

TEST_F(StationCommands, WritesWhileTheServerHoldsTheCatalogAndAWriteTransactionOpen) {
  // This object plays the running server, and its connection stays open while the tool works on
  // the same catalog.
  TVTXDBAbstractionLayer server(testing::TestEnvironment(home_));
  const CatalogLock lock = CatalogLock::Acquire(home_);
  ToolRun add;
  {
    // SQLite allows one writer at a time, so the tool's write cannot go through until this
    // transaction ends.
    sql::Transaction busy(server.Database().Connection());  // a server write in progress
    server.SetDestationFolder("/srv/serwer");
    // The tool needs its own thread because the commit that lets it finish happens here. The
    // thread is joined at the end of the block, so `add` is read only after it was written.
    std::jthread tool(
        [&] { add = Tool("station add LAPTOP --include /home --at 07:15" + catalog_); });
    // Gives the tool time to reach the busy catalog; committing at once could let it run without
    // meeting the open transaction.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Must come before the block ends: the join there waits for the tool, and the tool waits for
    // this write.
    busy.Commit();
  }
  ASSERT_EQ(add.code, 0) << add.output;
  ASSERT_TRUE(server.SelectStation("LAPTOP")) << "the server's connection sees the station";
  // A time without --every-days makes a daily task.
  EXPECT_EQ(server.FindTask("").ScheduleType, stDaily);
  // Names the task that the tool created without a --task option; the update gives it a last term,
  // which the tool must then show.
  server.UpdateTerms("PODSTAWOWE", false);

  ToolRun show = Tool("station show LAPTOP" + catalog_);
  ASSERT_EQ(show.code, 0) << show.output;
  EXPECT_TRUE(Contains(show.output,
                       "ostatni termin:  " + DateTimeText(server.LoadSettings().Terms.LastTerm)))
      << show.output;
  // The server's write from the shared moment must have survived next to the tool's.
  EXPECT_EQ(Tool("store show" + catalog_).output, "Magazyn archiwów: /srv/serwer\n");
}

TEST_F(StationCommands, AWriteWhileTheServerRepairsOrCompactsTheCatalogIsRefused) {
  const std::string store = folder_ / "magazyn";
  {
    // As a starting server holds it while it replaces the catalog file.
    const auto replacing = CatalogMaintenanceLock::Claim(home_, FileLockKind::kExclusive,
                                                         std::chrono::milliseconds(0));
    // The claim waits zero milliseconds, so it has to succeed at once; without it the refusals
    // below would prove nothing.
    ASSERT_TRUE(replacing);
    // Both a station write and a store write are tried, since each must respect the lock.
    for (const std::string& arguments :
         {"station add LAPTOP --include /home" + catalog_, "store set " + store + catalog_}) {
      ToolRun run = Tool(arguments);
      EXPECT_NE(run.code, 0) << arguments;
      EXPECT_TRUE(Contains(run.output,
                           "Serwer właśnie naprawia lub porządkuje katalog; spróbuj ponownie za "
                           "chwilę."))
          << arguments << "\n"
          << run.output;
    }
  }
  // The claim ended with the block above, so these commands run on a free catalog and show what
  // the refused ones left behind.
  EXPECT_EQ(Tool("station list" + catalog_).output, "") << "nothing was written";
  EXPECT_NE(Tool("store show" + catalog_).output, "Magazyn archiwów: " + store + "\n");
  // The same command that was refused now succeeds, so the refusal came from the lock and did not
  // outlast it.
  EXPECT_EQ(Tool("station add LAPTOP --include /home" + catalog_).code, 0);
}

}  // namespace
}  // namespace vtx
