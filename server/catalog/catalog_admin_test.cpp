/*
 * Exercises the administrator's catalog writes against a real catalog file in a temporary folder,
 * with a fixed clock in place of the system time. The fixture builds the catalog. Tests write
 * through a CatalogAdmin and mostly check the result through another connection or object, so a
 * value held only in memory would not pass. The later tests bring in a second party: a server's
 * connection working beside the tool, a compaction that replaces the file, and a maintenance lock
 * held by someone else. Free functions for parsing and texts are tested without a catalog.
 */
#include "server/catalog/catalog_admin.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/comma_text.h"
#include "common/settings_cipher.h"
#include "server/catalog/catalog_maintenance.h"
#include "server/catalog/catalog_test_support.h"
#include "server/catalog/settings_row.h"
#include "server/model/task_terms.h"

namespace vtx {
namespace {

using testing::TempFolder;

// The default "now" of the fixture. With it, a daily time of 06:00 has already passed and first
// falls on 13 March, while 08:30 is still to come on the 12th.
const TDateTime kMorning = EncodeDateTime(2024, 3, 12, 7, 0);  // a Tuesday, 07:00

// A catalog, the administrator's object on it at a fixed time, and a second connection that
// reads the rows as stored.
class CatalogAdminTest : public ::testing::Test {
 protected:
  CatalogAdminTest() : home_(testing::NewCatalog(folder_)) {}

  // The clock lambda captures `now` by value, because the environment is returned and used after
  // the parameter is gone. Tests pass a later `now` to act as if time had moved on.
  CatalogEnvironment Environment(TDateTime now = kMorning) {
    CatalogEnvironment env = testing::TestEnvironment(home_);
    env.now = [now] { return now; };
    return env;
  }

  StationWriteResult Declare(std::string_view station, const TaskDeclaration& d,
                             TDateTime now = kMorning) {
    // The object lives for one call only, so consecutive declarations share nothing but the
    // catalog file, as separate runs of a command would.
    CatalogAdmin admin(Environment(now));
    return admin.DeclareStationTask(station, d);
  }

  // One value of a stored row, read by a connection of its own.
  sql::Value Stored(const std::string& query, const std::string& key) {
    // Opened anew for each value and read-only, so it sees committed rows and can't alter them.
    // The query needs a single placeholder, which takes `key`; a missing row gives an empty Value,
    // not an error.
    sql::Database db(CatalogFilePath(home_), sql::OpenMode::kReadOnly);
    auto s = db.Prepare(query);
    s.Bind(1, key);
    return s.Step() ? s.ValueAt(0) : sql::Value{};
  }

  TTaskList StoredTasks(const std::string& station) {
    TVTXDBAbstractionLayer db(testing::TestEnvironment(home_));
    // LoadTasks takes no station name and works on the station selected before it, so the
    // selection has to come first. Names must be given as stored, in upper case.
    EXPECT_TRUE(db.SelectStation(station));
    return db.LoadTasks();
  }

  // Must stay declared before home_: members are initialised in declaration order, and the
  // constructor builds home_ from folder_. Destruction runs the other way round, so the folder
  // goes last.
  TempFolder folder_;
  std::string home_;
};

// The smallest declaration that is accepted: the includes alone. The other defaults make it the
// station's default task, on demand, differential and without a cipher; tests then change only the
// fields they are about.
TaskDeclaration Includes(std::vector<std::string> includes) {
  TaskDeclaration d;
  d.includes = std::move(includes);
  return d;
}

TEST_F(CatalogAdminTest, ANewStationIsACompleteRecordWithTheCatalogsDefaultsAndADefaultTask) {
  const StationWriteResult r = Declare("stacja-1", Includes({"/home/jan", "*.doc"}));
  EXPECT_TRUE(r.station_created);
  EXPECT_TRUE(r.task_created);
  EXPECT_EQ(r.station, "STACJA-1");

  // The column name is joined into the query text because SQL can't bind an identifier as a
  // parameter; only literals are passed here. The key is the stored upper-case name, not
  // "stacja-1" as typed.
  auto column = [&](const char* name) {
    return Stored("SELECT " + std::string(name) + " FROM CON WHERE NAME = ?", "STACJA-1");
  };
  EXPECT_EQ(sql::AsInteger(column("DISPLAY")), 1) << "rows without it are deleted at start-up";
  EXPECT_EQ(sql::AsInteger(column("Active")), 1);
  EXPECT_EQ(sql::AsInteger(column("TIMESYNC")), 1);
  EXPECT_EQ(sql::AsInteger(column("BACKUPLOCKED")), 1);
  EXPECT_EQ(sql::AsInteger(column("LEVEL")), 4);
  EXPECT_EQ(sql::AsInteger(column("CACHESIZE")), 200000);
  EXPECT_EQ(sql::AsInteger(column("FRAGTHRESHOLD")), 20971520);
  EXPECT_EQ(sql::AsReal(column("NEXTTERM")), NoNextTerm) << "an on-demand task has no term";
  EXPECT_EQ(sql::AsText(column("NextTaskName")), "");

  const TTaskList tasks = StoredTasks("STACJA-1");
  ASSERT_EQ(tasks.size(), 1u);
  const TTask& t = tasks[0];
  EXPECT_EQ(t.TaskName, "PODSTAWOWE");
  EXPECT_TRUE(t.TaskDefault);
  EXPECT_EQ(t.ScheduleType, stOnDemand);
  // The interval is stored even for a task on demand: it is the declaration's default every_days
  // of 1.
  EXPECT_EQ(t.ScheduleData, 1);
  EXPECT_EQ(ReadCommaText(t.RangeIncluds), (std::vector<std::string>{"/home/jan", "*.doc"}));
  EXPECT_EQ(t.RangeExcluds, "");
  EXPECT_TRUE(NeverRan(t.LastTerm));
  EXPECT_EQ(t.RepRemote + t.RepDisc + t.RepTape, 3) << "the Tasks column defaults";
}

// Each case gets a station and a task of its own, so its task is the only one there and must be
// both the default and the source of the station's summary.
TEST_F(CatalogAdminTest, DeclaredTasksBecomeRows) {
  struct Case {
    const char* what;
    std::function<void(TaskDeclaration&)> declare;
    TDateTime now;
    uint8_t schedule_type;
    int32_t schedule_data;
    TDateTime next_term;  // 0: on demand, NextTerm not checked
    bool exact;
    uint8_t back_type;
    uint8_t crypto_type;
  };
  const Case cases[] = {
      {"daily, later today", [](TaskDeclaration& d) { d.at = 8.5 / 24; }, kMorning, stDaily, 1,
       EncodeDateTime(2024, 3, 12, 8, 30), false, btDifferential, ctNone},
      {"daily, the time has passed today", [](TaskDeclaration& d) { d.at = 6.0 / 24; }, kMorning,
       stDaily, 1, EncodeDateTime(2024, 3, 13, 6, 0), false, btDifferential, ctNone},
      {"the term is exactly now", [](TaskDeclaration& d) { d.at = 7.0 / 24; }, kMorning, stDaily, 1,
       kMorning, false, btDifferential, ctNone},
      {"every 3 days, full, Serpent",
       [](TaskDeclaration& d) {
         // The interval of 3 days does not delay the first term: 22:00 is still ahead at 07:00, so
         // the series starts today and the 3 days count from there.
         d.at = 22.0 / 24;
         d.every_days = 3;
         d.back_type = btFull;
         d.crypto_type = ctSerpent;
       },
       kMorning, stEveryNDays, 3, EncodeDateTime(2024, 3, 12, 22, 0), false, btFull, ctSerpent},
      {"exact time only, delta",
       [](TaskDeclaration& d) {
         // At 23:50 on 31 December the time 23:45 has passed, so the first term crosses into the
         // next month and year. Its expected value ends in 1 millisecond, which carries the
         // exact-time-only flag.
         d.at = 23.75 / 24;
         d.exact_time_only = true;
         d.back_type = btDelta;
       },
       EncodeDateTime(2024, 12, 31, 23, 50), stDaily, 1, EncodeDateTime(2025, 1, 1, 23, 45, 0, 1),
       true, btDelta, ctNone},
      {"on demand, Twofish", [](TaskDeclaration& d) { d.crypto_type = ctTwofish; }, kMorning,
       stOnDemand, 1, 0, false, btDifferential, ctTwofish},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from a valid declaration, which the case's function then changes; the defaults it
    // leaves alone are checked as well.
    TaskDeclaration d = Includes({"/srv"});
    d.task_name = "zadanie_" + std::to_string(++n);
    c.declare(d);
    const std::string station = "S" + std::to_string(n);
    Declare(station, d, c.now);
    const TTaskList tasks = StoredTasks(station);
    ASSERT_EQ(tasks.size(), 1u);
    const TTask& t = tasks[0];
    EXPECT_EQ(t.TaskName, "ZADANIE_" + std::to_string(n));
    EXPECT_TRUE(t.TaskDefault);
    EXPECT_EQ(t.ScheduleType, c.schedule_type);
    EXPECT_EQ(t.ScheduleData, c.schedule_data);
    EXPECT_EQ(t.BackType, c.back_type);
    EXPECT_EQ(t.CryptoType, c.crypto_type);
    // A task on demand marks its expected term with 0, and the checks of the term and of the
    // station's summary are left out for it.
    if (c.next_term != 0) {
      EXPECT_EQ(DateTimeText(t.NextTerm), DateTimeText(c.next_term));
      // The tolerance is in days: 1e-9 is about 0.09 ms, while one millisecond is about 1.2e-8. A
      // lost or added flag millisecond therefore fails here, even if the text above shows whole
      // seconds only.
      EXPECT_NEAR(t.NextTerm, c.next_term, 1e-9);
      EXPECT_EQ(ExactTimeOnly(t.NextTerm), c.exact);
      // Equality is allowed on purpose: a task declared at 07:00 for 07:00 is due at once and not
      // put off to tomorrow.
      EXPECT_GE(t.NextTerm, c.now) << "the first term is never in the past";
      // The station's row repeats the earliest term and its task name, so both have to follow the
      // task that was just written.
      EXPECT_NEAR(sql::AsReal(Stored("SELECT NEXTTERM FROM CON WHERE NAME = ?", station)),
                  c.next_term, 1e-9);
      EXPECT_EQ(sql::AsText(Stored("SELECT NextTaskName FROM CON WHERE NAME = ?", station)),
                t.TaskName);
    }
  }
}

TEST_F(CatalogAdminTest, ASecondDeclarationUpdatesTheTaskAndKeepsItsIdentity) {
  TaskDeclaration d = Includes({"/home"});
  d.task_name = "Dzienny";
  d.at = 20.0 / 24;
  d.back_type = btDelta;
  Declare("biuro", d);
  {
    // The server moves the terms after a backup meanwhile.
    TVTXDBAbstractionLayer server(Environment(EncodeDateTime(2024, 3, 12, 20, 5)));
    // UpdateTerms takes only a task name, so the station must be selected on this connection
    // first. With the clock at 20:05, that becomes the task's last term.
    ASSERT_TRUE(server.SelectStation("BIURO"));
    server.UpdateTerms("DZIENNY", false);
  }
  TaskDeclaration again = Includes({"/home", "/etc"});
  // Spelled differently from the first declaration, as is the station below. Both spellings become
  // DZIENNY in upper case, so this must update the one task and not add a second.
  again.task_name = "dzienny";
  again.excludes = {"*.tmp"};
  again.at = 21.0 / 24;
  again.back_type = btFull;
  const StationWriteResult second = Declare("Biuro", again, EncodeDateTime(2024, 3, 12, 21, 30));
  EXPECT_FALSE(second.station_created);
  EXPECT_FALSE(second.task_created);

  const TTaskList tasks = StoredTasks("BIURO");
  ASSERT_EQ(tasks.size(), 1u);
  const TTask& t = tasks[0];
  // Compared exactly, without a tolerance: LastTerm also serves as the task's identity, so a
  // declaration must keep the very same value and not one rounded on the way.
  EXPECT_EQ(t.LastTerm, EncodeDateTime(2024, 3, 12, 20, 5)) << "the identity and last run stay";
  EXPECT_EQ(ReadCommaText(t.RangeIncluds), (std::vector<std::string>{"/home", "/etc"}));
  EXPECT_EQ(t.RangeExcluds, "*.tmp");
  EXPECT_EQ(t.BackType, btFull);
  // The second declaration comes at 21:30, after its new time of 21:00, so the term is worked out
  // afresh from that moment and falls on the 13th.
  EXPECT_NEAR(t.NextTerm, EncodeDateTime(2024, 3, 13, 21, 0), 1e-9);
  EXPECT_NEAR(sql::AsReal(Stored("SELECT LASTTERM FROM CON WHERE NAME = ?", "BIURO")),
              EncodeDateTime(2024, 3, 12, 20, 5), 1e-9);
}

TEST_F(CatalogAdminTest, AnotherTaskJoinsTheStationWithoutTakingTheDefaultAndTheSummaryFollows) {
  TaskDeclaration weekly = Includes({"/srv"});
  weekly.at = 23.0 / 24;
  weekly.every_days = 7;
  Declare("serwerownia", weekly);  // the default task, PODSTAWOWE
  TaskDeclaration daily = Includes({"/home"});
  daily.task_name = "DOMY";
  daily.at = 12.0 / 24;
  const StationWriteResult r = Declare("SERWEROWNIA", daily);
  EXPECT_TRUE(r.task_created);
  // The station already has a default task, and a newly named one must not take over that role.
  EXPECT_FALSE(r.task.TaskDefault);

  const TTaskList tasks = StoredTasks("SERWEROWNIA");
  ASSERT_EQ(tasks.size(), 2u);
  // An empty name finds the default task, which must still be the first one declared.
  EXPECT_EQ(FindTask(tasks, "").TaskName, "PODSTAWOWE");
  EXPECT_NE(tasks[0].LastTerm, tasks[1].LastTerm) << "each task its own identity";
  // The new task is due at 12:00 and the weekly one at 23:00 the same day, so the summary has to
  // move to the earlier term and name DOMY.
  EXPECT_NEAR(sql::AsReal(Stored("SELECT NEXTTERM FROM CON WHERE NAME = ?", "SERWEROWNIA")),
              EncodeDateTime(2024, 3, 12, 12, 0), 1e-9);
  EXPECT_EQ(sql::AsText(Stored("SELECT NextTaskName FROM CON WHERE NAME = ?", "SERWEROWNIA")),
            "DOMY");

  // Without a task name the declaration goes to the default task, whatever its name.
  Declare("serwerownia", Includes({"/opt"}));
  // The update must land on PODSTAWOWE although DOMY was written last; the count below shows that
  // no third task appeared.
  EXPECT_EQ(FindTask(StoredTasks("SERWEROWNIA"), "PODSTAWOWE").RangeIncluds, "/opt");
  EXPECT_EQ(StoredTasks("SERWEROWNIA").size(), 2u);
}

TEST_F(CatalogAdminTest, AStationTheServerRegisteredGetsItsTasksAndStaysItsOwnSettings) {
  {
    // Stands in for a station that registered itself before the administrator knew of it: a row
    // with a few fields of its own and no task.
    TVTXDBAbstractionLayer server(testing::TestEnvironment(home_));
    server.SelectStation("LAPTOP");
    server.Database().SetStationFields(
        {"NAME", "LEVEL", "DESCRIPT"},
        {std::string("LAPTOP"), int64_t{9}, std::string("Laptop Ani")}, true);
  }
  const StationWriteResult r = Declare("laptop", Includes({"/home/ania"}));
  EXPECT_FALSE(r.station_created);
  EXPECT_TRUE(r.task_created);
  // Level 9 was chosen to differ from the catalog's default of 4. If declaring a task filled in
  // the defaults for an existing station, this would read 4.
  EXPECT_EQ(sql::AsInteger(Stored("SELECT LEVEL FROM CON WHERE NAME = ?", "LAPTOP")), 9);
  EXPECT_EQ(sql::AsText(Stored("SELECT DESCRIPT FROM CON WHERE NAME = ?", "LAPTOP")), "Laptop Ani");
  // DISPLAY was not among the fields set above, yet it has to be 1 in the end, since rows without
  // it are deleted at start-up.
  EXPECT_EQ(sql::AsInteger(Stored("SELECT DISPLAY FROM CON WHERE NAME = ?", "LAPTOP")), 1);
  EXPECT_EQ(StoredTasks("LAPTOP").at(0).TaskName, "PODSTAWOWE");
}

// Three tasks on one station: a daily one that can be made due, and two that must be refused, on
// demand and bound to its exact time. The first declared is the default, so an empty name reaches
// it.
TEST_F(CatalogAdminTest, ABackupRequestedNowMakesTheLatestTermOfTheSeriesDue) {
  TaskDeclaration daily = Includes({"/home"});
  daily.at = 22.0 / 24;
  Declare("biuro", daily);  // at 07:00: the first term is today 22:00
  TaskDeclaration on_demand = Includes({"/srv"});
  on_demand.task_name = "RECZNE";
  Declare("biuro", on_demand);
  TaskDeclaration exact = Includes({"/opt"});
  exact.task_name = "DOKLADNE";
  exact.at = 6.0 / 24;
  exact.exact_time_only = true;
  Declare("biuro", exact);

  // At 09:15:42 today's 22:00 is still ahead, so the latest term at or before now is yesterday's.
  // Setting the term to now itself would move the whole series to 09:15:42.
  const TDateTime now = EncodeDateTime(2024, 3, 12, 9, 15, 42);
  CatalogAdmin admin(Environment(now));
  const TTask task = admin.RequestBackupNow("biuro", "");
  EXPECT_EQ(task.TaskName, "PODSTAWOWE");
  // Yesterday 22:00: due now, and the series goes on at 22:00 after the backup.
  EXPECT_NEAR(task.NextTerm, EncodeDateTime(2024, 3, 11, 22, 0), 1e-9);
  // Runs the series on from the moved term, as happens after a backup: from 11 March 22:00, the
  // next term after 09:15 on the 12th is that day's 22:00, so the rhythm is kept.
  EXPECT_NEAR(NextTermFrom(task.ScheduleType, task.ScheduleData, nullptr, now, task.NextTerm),
              EncodeDateTime(2024, 3, 12, 22, 0), 1e-6);
  EXPECT_NEAR(FindTask(StoredTasks("BIURO"), "PODSTAWOWE").NextTerm, task.NextTerm, 1e-9);
  // The summary follows too: yesterday 22:00 is earlier than the first term of DOKLADNE, which is
  // 06:00 on the 13th.
  EXPECT_NEAR(sql::AsReal(Stored("SELECT NEXTTERM FROM CON WHERE NAME = ?", "BIURO")),
              task.NextTerm, 1e-9);
  // Asked again while due: the term stays.
  EXPECT_NEAR(admin.RequestBackupNow("biuro", "podstawowe").NextTerm, task.NextTerm, 1e-9);

  struct Refusal {
    std::string station, task, message_part;
  };
  // The pairs cover an unknown station, an unknown task, a task on demand and one with an exact
  // time. Part of the message is compared, so a refusal for the wrong reason also fails.
  for (const Refusal& c : std::vector<Refusal>{{"nieznana", "", "nie istnieje"},
                                               {"biuro", "BRAK", "nie ma zadania BRAK"},
                                               {"biuro", "reczne", "tylko na żądanie"},
                                               {"biuro", "dokladne", "o wyznaczonej godzinie"}}) {
    try {
      admin.RequestBackupNow(c.station, c.task);
      ADD_FAILURE() << c.station << "/" << c.task << " accepted";
    } catch (const ECatalogAdmin& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST_F(CatalogAdminTest, BadInputIsRefusedAndNothingIsWritten) {
  constexpr const char* kBadStationName = "Dozwolone są litery, cyfry, \"_\", \"-\" i \".\"";
  struct Case {
    std::string station;
    std::function<void(TaskDeclaration&)> declare;
    const char* message_part;
  };
  // Each case spoils one thing in an otherwise valid declaration. The station names cover an empty
  // one, path characters, a leading dot, asterisks and 64 letters, which is too long. The task
  // names show that a dot, allowed in station names, is refused there.
  const Case cases[] = {
      {"S", [](TaskDeclaration& d) { d.includes.clear(); }, "nie może być pusta"},
      {"", [](TaskDeclaration&) {}, kBadStationName},
      {"../etc", [](TaskDeclaration&) {}, kBadStationName},
      {"a/b", [](TaskDeclaration&) {}, kBadStationName},
      {".SYSTEM", [](TaskDeclaration&) {}, kBadStationName},
      {"*SERWER*", [](TaskDeclaration&) {}, kBadStationName},
      {std::string(64, 'A'), [](TaskDeclaration&) {}, kBadStationName},
      {"S", [](TaskDeclaration& d) { d.task_name = "dwa słowa"; }, "Niewłaściwa nazwa zadania"},
      {"S", [](TaskDeclaration& d) { d.task_name = "X<DOMYŚLNE>"; }, "Niewłaściwa nazwa zadania"},
      {"S", [](TaskDeclaration& d) { d.task_name = "a.b"; }, "Niewłaściwa nazwa zadania"},
      {"S",
       [](TaskDeclaration& d) {
         // The time is set so that the task has a schedule; only the interval of 0, below the
         // lowest allowed 1, is wrong.
         d.at = 0.5;
         d.every_days = 0;
       },
       "od 1 do 999"},
      {"S", [](TaskDeclaration& d) { d.back_type = 3; }, "typ archiwizacji 3"},
      {"S", [](TaskDeclaration& d) { d.crypto_type = 4; }, "metoda szyfrowania 4"},
      {"S", [](TaskDeclaration& d) { d.exact_time_only = true; }, "--at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.station + " " + c.message_part);
    TaskDeclaration d = Includes({"/srv"});
    c.declare(d);
    try {
      Declare(c.station, d);
      ADD_FAILURE() << "accepted";
    } catch (const ECatalogAdmin& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
  // Several cases use the valid station name "S" with a bad task. If the station were written
  // before its task had been checked, "S" would show up here.
  CatalogAdmin admin(Environment());
  EXPECT_TRUE(admin.ListStations().empty());
}

TEST(CatalogAdminInput, TimesNumbersAndLists) {
  EXPECT_DOUBLE_EQ(ParseTimeOfDay("08:30"), 8.5 / 24);
  // The hour may have one digit, but the minutes need two: "08:3" is among the refused texts.
  EXPECT_DOUBLE_EQ(ParseTimeOfDay("0:00"), 0);
  // The last minute of a day is 23 * 60 + 59 = 1439, so the fraction is 1439/1440 and stays below
  // 1; "24:00" would reach 1 and is refused.
  EXPECT_DOUBLE_EQ(ParseTimeOfDay("23:59"), (23 * 60 + 59) / 1440.0);
  for (const char* bad : {"24:00", "8", "08:3", "08:60", "-1:00", "8:30:00", "", "ab:cd", " 8:30"})
    EXPECT_THROW(ParseTimeOfDay(bad), ECatalogAdmin) << bad;

  EXPECT_EQ(ParseWholeNumber("999", {1, 999}, "x"), 999);
  // Besides values outside the range, this covers text that lenient parsers take: a sign, an
  // exponent, trailing letters. The last one exceeds 64 bits and must be refused, not wrapped into
  // the range.
  for (const char* bad : {"0", "1000", "", "2x", "-1", "+3", "1e2", "99999999999999999999"})
    EXPECT_THROW(ParseWholeNumber(bad, {1, 999}, "x"), ECatalogAdmin) << bad;

  // Items from several texts form one list in their order. The quotes keep the blank inside a
  // path, while the two trailing commas and the empty text add nothing.
  EXPECT_EQ(ParseListItems({"/home/jan,*.doc", "\"/srv/Moje dokumenty\",,", ""}),
            (std::vector<std::string>{"/home/jan", "*.doc", "/srv/Moje dokumenty"}));

  // The letter ó has to become Ó, so upper-casing that handles ASCII alone would fail here.
  EXPECT_EQ(AdminStationName("kraków-1"), "KRAKÓW-1");
  EXPECT_EQ(AdminTaskName("Nocne_2"), "NOCNE_2");
}

TEST(CatalogAdminTexts, SchedulesAndTerms) {
  TTask t;
  t.NextTerm = EncodeDateTime(2024, 3, 12, 8, 5);
  // A default TTask is on demand, and the text then leaves out the time even though NextTerm holds
  // one.
  EXPECT_EQ(ScheduleText(t), "na żądanie");
  t.ScheduleType = stDaily;
  EXPECT_EQ(ScheduleText(t), "codziennie o 08:05");
  t.ScheduleType = stEveryNDays;
  t.ScheduleData = 3;
  // The 1 in the last place is the millisecond flag; it adds the words about the exact time and
  // does not change the 08:05 shown.
  t.NextTerm = EncodeDateTime(2024, 3, 12, 8, 5, 0, 1);
  EXPECT_EQ(ScheduleText(t), "co 3 dni o 08:05, tylko w określonym czasie");
  t.ScheduleType = stWeekdays;
  // One bit per weekday, counted from Monday as bit 0: 0b1000101 has bits 0, 2 and 6 set, which
  // gives Monday, Wednesday and Sunday.
  t.ScheduleData = 0b1000101;
  t.NextTerm = EncodeDateTime(2024, 3, 12, 8, 5);
  EXPECT_EQ(ScheduleText(t), "w dni: pn, śr, nd o 08:05");
  EXPECT_EQ(TermText(NoNextTerm), "---");
  // A second value that also stands for "no term"; both must be shown as dashes and not as a date.
  EXPECT_EQ(TermText(NewTaskNextTerm), "---");
  EXPECT_EQ(TermText(EncodeDateTime(2024, 3, 12, 8, 5, 7)), "2024-03-12 08:05:07");
}

TEST_F(CatalogAdminTest, ListAndShowStations) {
  // Declared in reverse order and with mixed case, so the sorted list below can't come from the
  // order of insertion.
  Declare("B-STACJA", Includes({"/b"}));
  Declare("a-stacja", Includes({"/a"}));
  CatalogAdmin admin(Environment());
  const std::vector<StationOverview> list = admin.ListStations();
  ASSERT_EQ(list.size(), 2u) << "the seed patterns are not stations";
  EXPECT_EQ(list[0].name, "A-STACJA");
  EXPECT_EQ(list[1].name, "B-STACJA");
  EXPECT_EQ(list[0].task_count, 1u);
  EXPECT_EQ(admin.ReadStation("b-stacja").Tasks.at(0).RangeIncluds, "/b");
  EXPECT_THROW(admin.ReadStation("NIEMA"), ECatalogAdmin);
  // A settings template has a row of its own, but it must not be readable as if it were a station.
  EXPECT_THROW(admin.ReadStation(".SYSTEM"), ECatalogAdmin);
}

TEST_F(CatalogAdminTest, TheStoreMustBeAnAbsoluteFolderAndIsCreatedWhenMissing) {
  CatalogAdmin admin(Environment());
  // Both levels are missing, so the parent has to be created as well. The slash added below must
  // be gone from the stored path.
  const std::string wanted = folder_ / "magazyn/archiwa";
  const StoreWriteResult r = admin.WriteArchiveStore(wanted + "/");
  EXPECT_TRUE(r.folder_created);
  EXPECT_EQ(r.path, wanted);
  EXPECT_TRUE(fs::FolderExists(wanted));
  EXPECT_EQ(admin.Catalog().GetDestationFolder(), wanted);
  EXPECT_FALSE(admin.WriteArchiveStore(wanted).folder_created);

  // A plain file at the wanted path: it exists but is no folder, so it has to be refused and not
  // taken as already created.
  const std::string file = folder_ / "plik";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // Relative paths, an empty one, the plain file, and a single name of 300 characters, which is
  // beyond the 255 bytes that common file systems allow, so that folder can't be made.
  for (const std::string& bad : {std::string("archiwa"), std::string("./archiwa"), std::string(),
                                 file, "/" + std::string(300, 'x')})
    EXPECT_THROW(admin.WriteArchiveStore(bad), ECatalogAdmin) << bad;
  EXPECT_EQ(admin.Catalog().GetDestationFolder(), wanted);
}

TEST_F(CatalogAdminTest, TheStoreIsKeptInItsCanonicalFormOrRefused) {
  const std::string base = folder_.Path();
  struct Case {
    // In the first case the folder "x" does not exist, and the expected path does not contain it
    // either.
    std::string typed;
    std::optional<std::string> stored;  // nothing: refused
  } cases[] = {
      {base + "/x/../store", base + "/store"},
      {"/" + base + "/store2", base + "/store2"},  // begins with "//"
      {base + "/srv/./kopie/", base + "/srv/kopie"},
      {"kopie", std::nullopt},
  };
  for (const Case& c : cases) {
    CatalogAdmin admin(Environment());
    // Holds the path stored by the case before. The refused case comes last, so there is a real
    // value that a failed write could damage.
    const std::string before = admin.ArchiveStore();
    if (!c.stored) {
      EXPECT_THROW(admin.WriteArchiveStore(c.typed), ECatalogAdmin) << c.typed;
      EXPECT_EQ(admin.ArchiveStore(), before) << c.typed;
      continue;
    }
    EXPECT_EQ(admin.WriteArchiveStore(c.typed).path, *c.stored) << c.typed;
    EXPECT_EQ(admin.ArchiveStore(), *c.stored) << c.typed;
    EXPECT_TRUE(fs::FolderExists(*c.stored)) << c.typed;
  }
}

TEST_F(CatalogAdminTest, APasswordBecomesTheCurrentOneAndIsStoredEnciphered) {
  CatalogAdmin admin(Environment());
  EXPECT_FALSE(admin.HasArchivePassword());
  // The comma and the quotes are also the list's own separators, so this password survives only if
  // it is quoted on writing and unquoted on reading.
  EXPECT_EQ(admin.AddArchivePassword("pierwsze, \"hasło\"", "stare"), 1u);
  EXPECT_EQ(admin.AddArchivePassword("drugie", ""), 2u);
  TVTXDBAbstractionLayer& db = admin.Catalog();
  EXPECT_EQ(db.CurrentPassword(), "drugie");
  EXPECT_EQ(ReadCommaText(db.Passwords()),
            (std::vector<std::string>{"drugie", "pierwsze, \"hasło\""}));
  // The raw setting, before any deciphering. The password must not be found in it as plain text.
  const std::string stored = GetSettingText(db.Database(), "ZIPPWD");
  EXPECT_EQ(stored.find("drugie"), std::string::npos);
  // With `false` the call turns the stored text back into the readable list. That list holds three
  // items for each password, in the order password, date, hint, with the current password first.
  EXPECT_EQ(
      EncryptSettingText(stored, kKeyNone, false),
      WriteCommaText({"drugie", "2024-03-12", "", "pierwsze, \"hasło\"", "2024-03-12", "stare"}));

  // An older password comes back to the front once, with its date and hint.
  CatalogAdmin later(Environment(kMorning + 30));
  EXPECT_EQ(later.AddArchivePassword("pierwsze, \"hasło\"", ""), 2u);
  EXPECT_EQ(
      later.Catalog().GetZipPasswords(),
      WriteCommaText({"pierwsze, \"hasło\"", "2024-03-12", "stare", "drugie", "2024-03-12", ""}));
  EXPECT_THROW(later.AddArchivePassword("", ""), ECatalogAdmin);
}

// Both stored lists have two items, which is not a multiple of three. Writing a new list from what
// could be read would lose passwords that older archives still need.
TEST_F(CatalogAdminTest, AListThatCannotBeReadWholeIsNeverWrittenOver) {
  for (const std::string& stored :
       {EncryptSettingText("a,b", kKeyNone, true),  // not whole triples
        std::string("stare-haslo,2020-01-01")}) {   // unprotected, but not whole triples either
    CatalogAdmin admin(Environment());
    // Puts the setting in place directly, as AddArchivePassword would not produce such a list.
    SetSettingText(admin.Catalog().Database(), "ZIPPWD", stored);
    EXPECT_THROW(admin.AddArchivePassword("nowe", ""), ECatalogAdmin);
    // The stored text must be unchanged to the last character, so it can still be recovered by
    // hand.
    EXPECT_EQ(GetSettingText(admin.Catalog().Database(), "ZIPPWD"), stored);
  }
}

TEST_F(CatalogAdminTest, AListStoredUnprotectedKeepsItsPasswordsWhenOneIsAdded) {
  CatalogAdmin admin(Environment());
  // The final comma matters: it gives an empty third item, the hint, and so makes one whole
  // triple. Without it this would be the list that the previous test expects to be refused.
  SetSettingText(admin.Catalog().Database(), "ZIPPWD", "stare-haslo,2020-01-01,");
  admin.AddArchivePassword("nowe", "");
  EXPECT_EQ(admin.Catalog().Passwords(), "nowe,stare-haslo");
}

TEST_F(CatalogAdminTest, WritesWhileTheServerHoldsTheCatalogOpenAndBothSeeTheSameRows) {
  // Stays open for the whole test, so what it reads later shows whether it notices rows written
  // through another connection.
  TVTXDBAbstractionLayer server(Environment());
  // Held until the end of the test: the administrator's object must open and write while a server
  // owns this lock.
  const CatalogLock lock = CatalogLock::Acquire(home_);  // as the running server holds it
  EXPECT_TRUE(testing::StationNames(server).empty());

  CatalogAdmin admin(Environment());
  TaskDeclaration d = Includes({"/home"});
  d.at = 9.0 / 24;
  admin.DeclareStationTask("NOWA", d);
  ASSERT_TRUE(server.SelectStation("NOWA")) << "the server's connection sees the new station";
  EXPECT_EQ(server.FindTask("").RangeIncluds, "/home");

  server.UpdateTerms("PODSTAWOWE", false);  // the server's write after the administrator's
  // The server's clock stands at kMorning, so that is the last term it wrote, and the
  // administrator's older connection must see it.
  EXPECT_EQ(admin.ReadStation("NOWA").Tasks.at(0).LastTerm, kMorning);
  admin.AddArchivePassword("tajne", "");
  // The server's object was created before the password was added, so it must not answer from an
  // earlier state.
  EXPECT_EQ(server.CurrentPassword(), "tajne");
}

TEST_F(CatalogAdminTest, AWriteIntoACatalogFileReplacedMeanwhileIsRefused) {
  // Has to be opened before the compaction: the object remembers the file it found at that moment,
  // and the path leads to another one afterwards.
  CatalogAdmin admin(Environment());
  CompactCatalogFile(home_);  // what a starting server may do while the tool has it open
  EXPECT_THROW(admin.DeclareStationTask("NOWA", Includes({"/home"})), ECatalogAdmin);
  // A new object opens the file now at the path, so its writes are accepted. The empty list first
  // confirms that the refused write left nothing there.
  CatalogAdmin fresh(Environment());
  EXPECT_TRUE(fresh.ListStations().empty());
  fresh.DeclareStationTask("NOWA", Includes({"/home"}));
  EXPECT_EQ(fresh.ListStations().size(), 1u);
}

TEST_F(CatalogAdminTest, AWriteWhileTheCatalogIsBeingReplacedIsRefusedAndNothingIsWritten) {
  // A wait of zero makes each write give up at once; with the default the test would sit out the
  // full wait for each of the four.
  CatalogAdmin admin(Environment(), std::chrono::milliseconds(0));
  const std::string store = folder_.Path() + "/magazyn";
  // The last write names a station that does not exist, yet the maintenance message is expected
  // for it too. The lock must therefore be taken before the station is looked up.
  const std::vector<std::function<void()>> writes = {
      [&] { admin.DeclareStationTask("NOWA", Includes({"/home"})); },
      [&] { admin.WriteArchiveStore(store); },
      [&] { admin.AddArchivePassword("tajne", ""); },
      [&] { admin.RequestBackupNow("NOWA", ""); },
  };
  {
    // As a starting server's repair or compaction holds it.
    const auto replacing = CatalogMaintenanceLock::Claim(home_, FileLockKind::kExclusive,
                                                         std::chrono::milliseconds(0));
    // Without the lock in hand the writes below would go through, so the test stops here if the
    // claim failed. Leaving the block releases it.
    ASSERT_TRUE(replacing);
    for (size_t i = 0; i < writes.size(); ++i) {
      try {
        writes[i]();
        ADD_FAILURE() << "write " << i << " went through";
      } catch (const ECatalogAdmin& e) {
        EXPECT_STREQ(e.what(),
                     "Serwer właśnie naprawia lub porządkuje katalog; spróbuj ponownie za "
                     "chwilę. Nic nie zapisano.")
            << "write " << i;
      }
    }
  }
  CatalogAdmin after(Environment());
  EXPECT_TRUE(after.ListStations().empty());
  EXPECT_FALSE(after.HasArchivePassword());
  EXPECT_NE(after.ArchiveStore(), store);
  // The same declaration that was refused now succeeds, which shows that the refusal came from the
  // lock and not from the input.
  after.DeclareStationTask("NOWA", Includes({"/home"}));
  EXPECT_EQ(after.ListStations().size(), 1u);
}

}  // namespace
}  // namespace vtx
