#include "server/catalog/catalog_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "server/catalog/catalog_layer.h"
#include "server/catalog/catalog_test_support.h"
#include "server/catalog/warning_list.h"
#include "server/model/task_terms.h"

namespace vtx {
namespace {

using testing::TempFolder;

// Flattens each event into one string, such as PC1:3000:dysk pełny, so that a single comparison
// checks station, level and text.
class RecordingObserver : public CatalogObserver {
 public:
  void StationLogged(std::string_view station, int32_t level, std::string_view text) override {
    captions.push_back(std::string(station) + ":" + std::to_string(level) + ":" +
                       std::string(text));
  }
  void LogWritten() override { ++notifications; }
  std::vector<std::string> captions;
  int notifications = 0;
};

// The environment points into the fixture's own members, so objects opened from it must not
// outlive the test.
class CatalogDatabase : public ::testing::Test {
 protected:
  CatalogDatabase() : home_(testing::NewCatalog(folder_)) {
    env_ = testing::TestEnvironment(home_);
    // The lambda reads now_ on each call, so every time taken within a test is the same value.
    env_.now = [this] { return now_; };
    env_.warnings = &warnings_;
    env_.observer = &observer_;
  }

  TVTXDBAbstractionLayer Open() { return TVTXDBAbstractionLayer(env_); }

  // The first SelectStation normally finds nothing and only stores the name; SetStationFields then
  // takes NAME from it, since DISPLAY is the only column given. The final assertion proves that
  // exactly one row matches.
  void AddStation(TVTXDBAbstractionLayer& db, const std::string& name) {
    db.SelectStation(name);
    db.Database().SetStationFields({"DISPLAY"}, {int64_t{1}}, true);
    ASSERT_TRUE(db.SelectStation(name));
  }

  TTask Task(const std::string& name, uint8_t kind, int32_t data, TDateTime next) {
    TTask t;
    t.TaskName = name;
    t.ScheduleType = kind;
    t.ScheduleData = data;
    t.NextTerm = next;
    // An old run time that differs from now_, so that a test can see whether LastTerm was moved.
    t.LastTerm = 100;
    return t;
  }

  // The folder is declared before home_, because members are initialised in this order and the
  // catalog is created inside it.
  TempFolder folder_;
  std::string home_;
  TDateTime now_ = 45000.5;  // 2023-03-15 12:00
  TWarList warnings_;
  RecordingObserver observer_;
  CatalogEnvironment env_;
};

TEST_F(CatalogDatabase, AnObjectBelongsToTheThreadThatUsedItFirst) {
  auto db = Open();
  // This first use, not the opening, binds the object to the main thread.
  db.Database().IsSelected();
  std::string error;
  std::thread other([&] {
    // The exception has to be caught inside the thread, since one that escapes a std::thread ends
    // the program; only its text is carried out.
    try {
      db.Database().IsSelected();
    } catch (const EVTXDBAbstractionLayer& e) {
      error = e.what();
    }
  });
  other.join();
  EXPECT_EQ(error, "Dostęp do bazy z błędnego wątku.");
}

TEST_F(CatalogDatabase, NamesSelectAsDataWhateverTheyContain) {
  auto db = Open();
  AddStation(db, "BIURO");
  // The quotes would change a condition pasted together as text, and % or _ would match BIURO in a
  // LIKE pattern. Bound and compared for equality, none of them matches.
  for (const char* name : {"x' OR '1'='1", "BIURO' --", "%", "_IURO", "\"BIURO\""})
    EXPECT_FALSE(db.SelectStation(name)) << name;
  EXPECT_TRUE(db.SelectStation("biuro"));
  EXPECT_EQ(db.SelectedName(), "BIURO");

  // A station whose name is filter syntax is only ever itself.
  AddStation(db, "x' OR '1'='1");
  ASSERT_TRUE(db.SelectStation("x' OR '1'='1"));
  // Had this name been taken as a condition, the write could have reached BIURO, whose DESCRIPT is
  // checked below.
  db.Database().SetStationFields({"DESCRIPT"}, {std::string("injected?")}, false);
  ASSERT_TRUE(db.SelectStation("BIURO"));
  EXPECT_EQ(sql::AsText(db.Database().Field("DESCRIPT")), "");
}

TEST_F(CatalogDatabase, WithoutASelectionTheStationOperationsRefuse) {
  auto db = Open();
  db.SelectStation("NIEMA");
  // The inner handler checks the text and rethrows, so that the outer macro can check the type.
  EXPECT_THROW(
      {
        try {
          db.Database().RequireSelected();
        } catch (const EVTXDBAbstractionLayer& e) {
          EXPECT_STREQ(e.what(), "Nie ustawiono nazwy komputera lub brak komputera w bazie.");
          throw;
        }
      },
      EVTXDBAbstractionLayer);
  EXPECT_THROW(db.Database().Field("NAME"), EVTXDBAbstractionLayer);
  // Loading tasks is the exception here: it gives an empty list instead of refusing.
  EXPECT_TRUE(db.LoadTasks().empty());
}

TEST_F(CatalogDatabase, SetFieldsEditsTheRowOrAddsOneOnlyWhenAllowed) {
  auto db = Open();
  db.SelectStation("NOWA");
  db.Database().SetStationFields({"DESCRIPT"}, {std::string("a")}, false);
  EXPECT_FALSE(db.Database().IsSelected()) << "no row was added without permission";

  // How a newly connected station gets its row: only the name, the rest takes defaults.
  db.Database().SetStationFields({"NAME"}, {std::string("NOWA")}, true);
  ASSERT_TRUE(db.Database().IsSelected());
  EXPECT_EQ(db.WorkerSettings().RESENDINTERVAL, 14000);
  EXPECT_TRUE(db.Active());

  db.Database().SetStationFields({"DESCRIPT", "LEVEL", "NEXTTERM"},
                                 {std::string(300, 'd'), int64_t{9}, 1.5}, false);
  EXPECT_EQ(db.LoadSettings().DESCRIPT, std::string(256, 'd'))
      << "texts keep to their column's length";
  EXPECT_EQ(db.WorkerSettings().LEVEL, 9);
  EXPECT_EQ(db.LoadSettings().Terms.NextTerm, 1.5);

  try {
    // Two names with one value are refused before a row is looked up.
    db.Database().SetStationFields({"LEVEL", "PRIORITY"}, {int64_t{1}}, false);
    FAIL();
  } catch (const EVTXDataBase& e) {
    EXPECT_STREQ(e.what(), "TVTXDataBase.SetFields: Różna liczba pól i parametrów");
  }
  // The quote inside the name never reaches a statement, because no column of that spelling is
  // found.
  EXPECT_THROW(db.Database().SetStationFields({"NO SUCH\" COLUMN"}, {int64_t{1}}, false),
               EVTXDataBase);

  // Other tables: their first row.
  db.Database().SetFields("STO", {"PATH"}, {std::string("/srv/kopie")}, false);
  EXPECT_EQ(db.GetDestationFolder(), "/srv/kopie");
}

TEST_F(CatalogDatabase, DateTimesComeBackBitExact) {
  auto db = Open();
  AddStation(db, "A");
  for (TDateTime v : {NoNextTerm, NewTaskNextTerm, 45000.0, 45000.123456789012, -2.75}) {
    db.Database().SetStationFields({"NEXTTERM"}, {v}, false);
    // The bits are compared because == would treat 0.0 and -0.0 as equal and could never accept a
    // NaN.
    EXPECT_EQ(std::bit_cast<uint64_t>(db.LoadSettings().Terms.NextTerm),
              std::bit_cast<uint64_t>(v));
  }
}

TEST_F(CatalogDatabase, LogWriterStoresTheEventAndTellsTheOthers) {
  auto db = Open();
  db.Log("PC1", kLevelWarning, "dysk pełny", "ZAD", 7, 1400);
  db.Log("PC2", kLevelError, "błąd", "", 0, 0);
  db.Log("PC1", kLevelInformation, "ok", "", 0, 0);
  // The later information event takes PC1 off the warning list, while PC2 stays on it after its
  // error. The lower-case names show that the list ignores case.
  EXPECT_FALSE(warnings_.Contains("pc1"));
  EXPECT_TRUE(warnings_.Contains("pc2"));
  EXPECT_EQ(observer_.notifications, 3);
  EXPECT_EQ(observer_.captions[0], "PC1:3000:dysk pełny");

  auto s = db.Database().Connection().Prepare(
      "SELECT NAME, LOGTIME, LVL, TEXT, LOGTYPE, LOGADD, TASKNAME FROM LOG ORDER BY rowid LIMIT 1");
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(s.Text(0), "PC1");
  EXPECT_EQ(s.Real(1), now_);
  EXPECT_EQ(s.Integer(2), 3000);
  EXPECT_EQ(s.Text(3), "dysk pełny");
  // The last two arguments of Log arrive crosswise: 1400 is the kind in LOGTYPE, and 7 is the
  // extra value in LOGADD.
  EXPECT_EQ(s.Integer(4), 1400);
  EXPECT_EQ(s.Integer(5), 7);
  EXPECT_EQ(s.Text(6), "ZAD");
}

TEST_F(CatalogDatabase, LogWriterRefusesAnEmptyStationWithItsMessage) {
  auto db = Open();
  try {
    db.Log("", kLevelError, "tekst", "", 0, 0);
    FAIL();
  } catch (const EVTXLogException& e) {
    // Both messages appear in one text, the reason first and then the event that could not be
    // logged.
    EXPECT_STREQ(e.what(),
                 "Nie można utworzyć wpisu logowania z powodu: Błąd wewnętrzny DL01 - Nazwa "
                 "komputera nie może być pusta.\nLogowane zdarzenie: tekst");
  }
}

TEST(PostRetry, RetriesUntilTheFifthFailureInARowAndASuccessEndsTheRun) {
  PostRetry retry(0);
  int calls = 0;
  auto failing = [&](int failures) {
    // `n` lives in the closure and counts the calls of one run, while `calls` is shared and counts
    // what the test sees.
    return [&calls, failures, n = 0]() mutable {
      ++calls;
      if (n++ < failures) throw EDBEngineError(5, "busy");
    };
  };
  retry.Run(failing(4));  // four failures, then success
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(retry.Failures(), 0) << "a success resets the count";

  // Had the count stayed at 4, this single failure would go through at once.
  calls = 0;
  retry.Run(failing(1));
  EXPECT_EQ(calls, 2);

  calls = 0;
  // With 100 failures planned, only the limit of five attempts can end this run.
  EXPECT_THROW(retry.Run(failing(100)), EDBEngineError);
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(retry.Failures(), 0) << "the fifth failure starts the count again";
}

TEST_F(CatalogDatabase, LogPostBlockedByAnotherWriterFailsAfterItsRetriesThenRecovers) {
  auto db = Open();
  sql::Database other(CatalogFilePath(home_), sql::OpenMode::kReadWrite);
  {
    sql::Transaction hold(other);  // another connection writes and does not finish
    // The open transaction keeps the write lock through all attempts, so the engine's error
    // finally comes out wrapped as a log failure.
    EXPECT_THROW(db.Log("PC1", kLevelInformation, "zablokowane", "", 0, 0), EVTXLogException);
    EXPECT_EQ(db.Database().PostRetries(), 0);
  }
  db.Log("PC1", kLevelInformation, "po zwolnieniu", "", 0, 0);
  // One row, because the blocked event left nothing behind. The kept insert statement also had to
  // work again after its failures.
  EXPECT_EQ(db.Database().Connection().RowCount("LOG"), 1);
}

// A new catalog is switched to the write-ahead log by whichever object opens it first; objects
// opened at the same moment must wait for that, not fail with "database is locked".
TEST(CatalogOpening, ObjectsOpenedAtOnceOnANewCatalogAllOpen) {
  for (int round = 0; round < 10; ++round) {
    testing::TempFolder folder;
    auto env = testing::TestEnvironment(testing::NewCatalog(folder));
    env.busy_timeout_ms = 5000;
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::atomic<int> opened{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        try {
          TVTXDataBase db(env);
          ++opened;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      });
    threads.clear();
    ASSERT_EQ(opened.load(), kThreads) << "round " << round;
  }
}

TEST_F(CatalogDatabase, ThreadsWithTheirOwnObjectsLogSideBySide) {
  // A fresh environment that does not take over the fixture's observer, whose vector is not
  // guarded against four threads writing at once.
  auto env = testing::TestEnvironment(home_);
  env.busy_timeout_ms = 5000;
  env.warnings = &warnings_;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([env, t] {
      // Built inside the thread, so each thread owns its connection.
      TVTXDataBase db(env);
      // The last index, 99, is odd, so each station ends on level 3000.
      for (int i = 0; i < 100; ++i)
        db.Log("PC" + std::to_string(t), i % 2 ? 3000 : 2000, "wpis " + std::to_string(i));
    });
  // Destroying the jthreads joins them, so all 400 rows are written before they are counted.
  threads.clear();
  auto db = Open();
  EXPECT_EQ(db.Database().Connection().RowCount("LOG"), 400);
  EXPECT_EQ(warnings_.Names().size(), 4u) << "each station's last event was a warning";
}

TEST_F(CatalogDatabase, UpdateTermsMovesADueTermAndKeepsAFutureOne) {
  auto db = Open();
  AddStation(db, "PC");
  db.SaveTask(Task("DUE", stDaily, 0, now_ - 0.25));    // due six hours ago
  db.SaveTask(Task("LATER", stDaily, 0, now_ + 0.25));  // due in six hours
  db.SaveTask(Task("SHUT", stDaily, 0, now_ + 0.5));    // at shutdown if not run today
  {
    TTask t = db.FindTask("SHUT");
    t.BackOnShutdown = bsIfNotRunToday;
    db.SaveTask(t);
  }

  // The task is found although its name is given in lower case.
  db.UpdateTerms("due", false);
  TTask due = db.FindTask("DUE");
  EXPECT_EQ(due.LastTerm, now_);
  // The new term is 45000.25 + 1 = 45001.25: it keeps the planned hour and does not count from the
  // moment of the run.
  EXPECT_EQ(due.NextTerm, now_ - 0.25 + 1);

  db.UpdateTerms("LATER", false);
  EXPECT_EQ(db.FindTask("LATER").NextTerm, now_ + 0.25) << "an early run does not use the term";
  EXPECT_EQ(db.FindTask("LATER").LastTerm, now_);

  db.UpdateTerms("SHUT", true);
  // The term of 45001.0 was not due yet; the shutdown run uses it up, and the next one is 45002.0.
  EXPECT_EQ(db.FindTask("SHUT").NextTerm, now_ + 1.5);

  // The station summary: the latest run and the earliest scheduled term.
  EXPECT_EQ(db.LoadSettings().Terms.LastTerm, now_);
  // Of 45001.25, 45000.75 and 45002.0 the smallest belongs to LATER.
  EXPECT_EQ(db.LoadSettings().Terms.NextTerm, now_ + 0.25);
  EXPECT_EQ(db.LoadSettings().Terms.NextTaskName, "LATER");
}

TEST_F(CatalogDatabase, UpdateTermsWithoutScheduledTasksGivesNoNextTerm) {
  auto db = Open();
  AddStation(db, "PC");
  TTask manual = Task("REKA", stOnDemand, 0, 5);
  manual.TaskDefault = true;
  db.SaveTask(manual);
  // No task name is given here; the stored task is the one marked TaskDefault.
  db.UpdateTerms("", false);
  EXPECT_EQ(std::bit_cast<uint64_t>(db.LoadSettings().Terms.NextTerm),
            std::bit_cast<uint64_t>(NoNextTerm));
  EXPECT_EQ(db.LoadSettings().Terms.NextTaskName, "");
}

TEST_F(CatalogDatabase, UpdateTermsForAStationDeletedMeanwhileChangesNothing) {
  auto db = Open();
  AddStation(db, "PC");
  db.SaveTask(Task("T", stDaily, 0, now_ - 1));
  {
    // Another thread's object deletes the station.
    std::thread([&] {
      // The second object is opened, used and destroyed on its own thread, while `db` keeps PC as
      // its filter and learns nothing of the deletion.
      auto other = Open();
      other.SelectStation("PC");
      other.DeleteStation();
    }).join();
  }
  // Counted after the deletion, so that a row added again by UpdateTerms would show.
  const int64_t rows = db.Database().Connection().RowCount("CON");
  db.UpdateTerms("T", false);
  EXPECT_EQ(db.Database().Connection().RowCount("CON"), rows) << "no nameless row";
  EXPECT_EQ(db.Database().Connection().RowCount("Tasks"), 2) << "only the seed patterns' tasks";
}

TEST_F(CatalogDatabase, UpdateTermsFailureCarriesItsPrefix) {
  auto db = Open();
  AddStation(db, "PC");
  try {
    db.UpdateTerms("BRAK", false);
    FAIL();
  } catch (const EVTXDataBase& e) {
    // The prefix comes from UpdateTerms and the rest from the failed task lookup.
    EXPECT_STREQ(e.what(), "Zmiana terminów nie powiodła się. Brak określonego zadania.");
  }
  db.SaveTask(Task("ZERO", stEveryNDays, 0, now_ - 1));
  EXPECT_THROW(db.UpdateTerms("ZERO", false), EVTXDataBase) << "a step of 0 never passes now";
}

}  // namespace
}  // namespace vtx
