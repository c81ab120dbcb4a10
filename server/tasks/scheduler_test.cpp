/*
 * Checks which backups start and which log rows appear when SchedulerCore walks a catalog kept in
 * a temporary folder. A test writes stations and tasks through db_, sets worker states on the fake
 * registry and the time on the fake clock, runs whole passes, then reads back Started() and the
 * LOG table. The core under test has catalog objects of its own and is created at the first call
 * of Core(), so anything it must find at opening has to be prepared earlier. Its logged keys and
 * retry pauses last from pass to pass within one test, which many of the expected row counts
 * depend on. The last test runs TSchedulerTask instead, with the same fakes shared between two
 * threads.
 */
#include "server/tasks/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "server/catalog/catalog_test_support.h"
#include "server/model/model_test_support.h"

namespace vtx {
namespace {

using testing::TempFolder;
using testing_support::D;

// The full row text that LogFailureOnce writes: its prefix followed by the reason. The constants
// in scheduler.cpp have internal linkage, so the wording is repeated here and must be changed in
// both places.
constexpr std::string_view kMissedText =
    "Przeprowadzenie archiwizacji nie było możliwe. Powód: Stacja robocza nie była dostępna w "
    "zaplanowanym czasie lub wystąpił błąd podczas wykonywania zadania.";

std::string NotConnectedText(std::string_view station) {
  return "Przeprowadzenie archiwizacji nie było możliwe. Powód: Stacja robocza \"" +
         std::string(station) + "\" nie jest połączona.";
}

// The worker registry and the jobs as the scheduler sees them. A started job makes the worker
// busy, as a real job does.
class FakeTargets : public IScheduleTargets {
 public:
  // A station without an entry answers nothing, which HandleTask turns into the "not connected"
  // failure. The lock matters in the thread test, where the scheduler thread asks while the test
  // changes states.
  std::optional<uint8_t> WorkerState(const std::string& station) override {
    std::lock_guard guard(mutex_);
    auto it = states_.find(station);
    if (it == states_.end()) return std::nullopt;
    return it->second;
  }
  void StartBackup(const std::string& station, const std::string& task) override {
    {
      std::lock_guard guard(mutex_);
      started_.push_back(station + "/" + task);
      // The state changes under the same lock as the list. A test woken by WaitForStarts can
      // therefore set the worker idle at once without this line overwriting it afterwards.
      states_[station] = 3;
    }
    changed_.notify_all();
  }

  void SetState(const std::string& station, uint8_t state) {
    std::lock_guard guard(mutex_);
    states_[station] = state;
  }
  // Removes the entry instead of storing another state, because a missing entry is how WorkerState
  // reports a lost connection.
  void Disconnect(const std::string& station) {
    std::lock_guard guard(mutex_);
    states_.erase(station);
  }
  std::vector<std::string> Started() {
    std::lock_guard guard(mutex_);
    return started_;
  }
  // Counts the starts since the fixture was created, not since the call, so the wait for a second
  // start passes 2. A start that came before the call satisfies it immediately; false means that
  // 30 seconds went by without enough starts.
  bool WaitForStarts(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return started_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, uint8_t> states_;
  std::vector<std::string> started_;
};

// A clock the test sets; optionally each reading moves it on by a step.
class FakeClock {
 public:
  void Set(TDateTime t) { now_ = t; }
  void SetStep(TDateTime step) { step_ = step; }
  // Answers the time before the step is added, so the first reading is exactly the time that was
  // set. VisitStation reads the clock once for a station it does not skip, which makes the step
  // the length of one visit.
  TDateTime Read() { return now_.fetch_add(step_.load()); }
  SchedulerClock Function() {
    return [this] { return Read(); };
  }

 private:
  std::atomic<double> now_{0};
  std::atomic<double> step_{0};
};

// The members stand in the column order of the SELECT in Logs(), which fills them by position.
struct LoggedRow {
  std::string name;
  int64_t level;
  std::string text;
  std::string task;
  int64_t extra;
  int64_t kind;
};

class Scheduler : public testing::WarsawTime {
 protected:
  void SetUp() override {
    WarsawTime::SetUp();
    home_ = testing::NewCatalog(folder_);
    // Against this time a daily task due on 11 March at 08:00 has skipped one term, that of 12
    // March, hence the "SC:1" in the expected rows.
    clock_.Set(D(2024, 3, 12, 9, 30));
    db_ = std::make_unique<TVTXDBAbstractionLayer>(Environment());
  }

  CatalogEnvironment Environment() {
    CatalogEnvironment env = testing::TestEnvironment(home_);
    env.now = [] { return D(2024, 3, 12, 12, 0); };  // the time of log rows does not matter
    return env;
  }
  // Each call opens another catalog object; SchedulerCore calls it twice, for its cursor and its
  // reader, and neither is db_.
  SchedulerCatalogFactory Factory() {
    return [this] { return std::make_unique<TVTXDBAbstractionLayer>(Environment()); };
  }
  // The core starts disabled, and a disabled Tick visits nothing, so it is switched on here. After
  // core_.reset() the next call builds one with no logged keys, no pauses and its cursor at the
  // start.
  SchedulerCore& Core() {
    if (!core_) {
      core_ = std::make_unique<SchedulerCore>(targets_, Factory(), clock_.Function());
      core_->SetEnabled(true);
    }
    return *core_;
  }

  void AddStation(const std::string& name, bool display = true, bool active = true) {
    db_->SelectStation(name);
    testing::ShowStation(db_->Database(), display);
    // The settings are loaded and saved back whole, so only Active changes.
    TSettings settings = db_->LoadSettings();
    settings.Active = active;
    db_->SaveSettings(settings);
  }
  static TTask Task(const std::string& name, uint8_t kind, TDateTime next_term, int32_t data = 1) {
    TTask task;
    task.TaskName = name;
    task.ScheduleType = kind;
    task.ScheduleData = data;
    task.NextTerm = next_term;
    task.LastTerm = 100;
    task.RangeIncluds = "/home";
    return task;
  }
  // Tests also call this with the name of an existing task to move its term, as a job does when it
  // ends.
  void AddTask(const std::string& station, const TTask& task) {
    ASSERT_TRUE(db_->SelectStation(station));
    db_->SaveTask(task);
  }

  // Ticks until a pass over all stations ends.
  void RunPass() {
    // Only the tick that ends a pass answers kSchedulerPassPause. A core that is switched off, or
    // a catalog without stations, keeps answering the short pause, and the limit turns that into a
    // failure instead of an endless loop.
    for (int tick = 0; tick < 1000; ++tick)
      if (Core().Tick() == kSchedulerPassPause) return;
    FAIL() << "the pass did not end";
  }
  void RunPasses(int n) {
    for (int i = 0; i < n; ++i) RunPass();
  }

  std::vector<LoggedRow> Logs() {
    // Ordering by rowid gives the rows as they were written, so tests can rely on the term entry
    // coming before its warning.
    auto q = db_->Database().Connection().Prepare(
        "SELECT NAME, LVL, TEXT, TASKNAME, LOGADD, LOGTYPE FROM LOG ORDER BY rowid");
    std::vector<LoggedRow> rows;
    while (q.Step())
      rows.push_back({q.Text(0), q.Integer(1), q.Text(2), q.Text(3), q.Integer(4), q.Integer(5)});
    return rows;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const LoggedRow& row : Logs()) texts.push_back(row.name + ": " + row.text);
    return texts;
  }

  // Members are destroyed in reverse order: core_ goes before the targets_ and clock_ it refers
  // to, and the folder goes last, after both users of the catalog.
  TempFolder folder_;
  std::string home_;
  FakeClock clock_;
  FakeTargets targets_;
  std::unique_ptr<TVTXDBAbstractionLayer> db_;
  std::unique_ptr<SchedulerCore> core_;
};

TEST(SchedulerKeys, MessageHashRotatesLeftByTwoAndXorsEachByte) {
  EXPECT_EQ(SchedulerMessageHash(""), 0u);
  // 'A' = 65; rotl(65, 2) = 260; 260 ^ 'B' (66) = 326.
  EXPECT_EQ(SchedulerMessageHash("AB"), 326u);
  // Sixteen rotations by two bring the first byte all the way round: a rotation, not a shift.
  EXPECT_EQ(SchedulerMessageHash(std::string("\x80") + std::string(16, '\0')), 0x80u);
  // Fifteen rotations make 30 bits to the left, the same as 2 to the right: 0xC0 becomes 0x30. A
  // plain shift would have lost both bits and given 0.
  EXPECT_EQ(SchedulerMessageHash(std::string("\xC0") + std::string(15, '\0')), 0x30u);
  // The bytes of the UTF-8 text, as a reference script computed them.
  EXPECT_EQ(SchedulerMessageHash("Stacja robocza \"ALFA\" nie jest połączona."), 1412757478u);
}

TEST_F(Scheduler, TermKeyAndParameterFollowTheTerm) {
  // The key ends in 20240311, 080000, the milliseconds 001 and then the count 1, with no
  // separators.
  EXPECT_EQ(ScheduledTermKey("ALFA", "CODZIENNE", D(2024, 3, 11, 8, 0, 0, 1), 1),
            "ALFACODZIENNE202403110800000011");
  // round(45362.3333… × 1000000) + 1 = 45362333334; its low 32 bits are 2412660374.
  EXPECT_EQ(ScheduledTermParameter(D(2024, 3, 11, 8, 0), 1), -1882306922);
}

TEST_F(Scheduler, DueDailyTaskIsLoggedOnceAndStarted) {
  AddStation("ALFA");
  AddTask("ALFA", Task("CODZIENNE", stDaily, D(2024, 3, 11, 8, 0)));
  targets_.SetState("ALFA", kScheduleWorkerIdle);

  // The first pass logs and starts the task, which makes the worker busy. The later passes find
  // the term's key already logged and the worker not idle, so they add neither a row nor a start.
  RunPasses(3);

  EXPECT_EQ(targets_.Started(), std::vector<std::string>{"ALFA/CODZIENNE"});
  const auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u) << ::testing::PrintToString(Texts());
  EXPECT_EQ(logs[0].name, "ALFA");
  EXPECT_EQ(logs[0].level, kLevelInformation);
  EXPECT_EQ(logs[0].text, "Planowanie zadania (SC:1)...");
  EXPECT_EQ(logs[0].task, "CODZIENNE");
  EXPECT_EQ(logs[0].extra, -1882306922);
  EXPECT_EQ(logs[0].kind, 1100);
  EXPECT_TRUE(Core().Enabled());
}

TEST_F(Scheduler, ExactTimeTaskOutsideItsMinuteIsNotStartedAndWarnedOnce) {
  AddStation("ALFA");
  // The extra millisecond makes this an exact-time term. The same term without it, in the test
  // above, starts although its hour has long passed.
  AddTask("ALFA", Task("CODZIENNE", stDaily, D(2024, 3, 11, 8, 0, 0, 1)));
  targets_.SetState("ALFA", kScheduleWorkerIdle);

  RunPasses(3);

  EXPECT_TRUE(targets_.Started().empty());
  const auto logs = Logs();
  ASSERT_EQ(logs.size(), 2u) << ::testing::PrintToString(Texts());
  EXPECT_EQ(logs[0].text, "Planowanie zadania (SC:1)...");
  EXPECT_EQ(logs[1].text, kMissedText);
  EXPECT_EQ(logs[1].level, kLevelWarning);
  EXPECT_EQ(logs[1].task, "CODZIENNE");
  EXPECT_EQ(logs[1].extra, 0);
  EXPECT_EQ(logs[1].kind, 1200);

  // The next day, half a minute after the series' term, the same task starts.
  clock_.Set(D(2024, 3, 13, 8, 0, 30));
  // StartsNow looks for the next term from 07:59:30 and finds today's 08:00. The window then ends
  // at 08:01, half a minute away, so the task may start. On the day before at 09:30 the same
  // search led to the following morning.
  RunPass();
  EXPECT_EQ(targets_.Started(), std::vector<std::string>{"ALFA/CODZIENNE"});
}

// The window end is the first term after now minus one minute, plus one minute, and it must lie
// less than a minute from now. At 07:59:50 the end is 08:01, 70 seconds off, so it is too early.
// At 08:01:30 the search begins at 08:00:30, passes today's term and lands on tomorrow's. A task
// less than a minute past its own NextTerm starts without this search.
TEST_F(Scheduler, ExactTimeWindowIsOneMinuteAfterATermOfTheSeries) {
  struct Case {
    uint8_t kind;
    int32_t data;
    TDateTime next_term;
    TDateTime now;
    bool starts;
  } cases[] = {
      {stDaily, 1, D(2024, 3, 11, 8, 0, 0, 1), D(2024, 3, 12, 8, 0, 30), true},      // later term
      {stDaily, 1, D(2024, 3, 11, 8, 0, 0, 1), D(2024, 3, 12, 8, 0, 59), true},      // within
      {stDaily, 1, D(2024, 3, 11, 8, 0, 0, 1), D(2024, 3, 12, 8, 1, 30), false},     // too late
      {stDaily, 1, D(2024, 3, 11, 8, 0, 0, 1), D(2024, 3, 12, 7, 59, 50), false},    // not yet
      {stDaily, 1, D(2024, 3, 12, 9, 29, 30, 1), D(2024, 3, 12, 9, 30), true},       // own term
      {stDaily, 1, D(2024, 3, 12, 9, 28, 0, 1), D(2024, 3, 12, 9, 30), false},       // 2 min late
      {stEveryNHours, 3, D(2024, 3, 11, 9, 0, 0, 1), D(2024, 3, 12, 9, 30), false},  // 09:00
      {stEveryNHours, 3, D(2024, 3, 11, 9, 0, 0, 1), D(2024, 3, 12, 12, 0, 20), true},  // 12:00
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string station = "S" + std::to_string(i++);
    AddStation(station);
    AddTask(station, Task("T", c.kind, c.next_term, c.data));
    targets_.SetState(station, kScheduleWorkerIdle);
    clock_.Set(c.now);
    // The clock moves back and forth between the cases, so each gets a new core that remembers
    // nothing of the one before.
    core_.reset();
    RunPass();
    // The list of starts keeps growing over the cases, so only its last entry is compared; the
    // station names differ, so an older start cannot match.
    const bool started = !targets_.Started().empty() && targets_.Started().back() == station + "/T";
    EXPECT_EQ(started, c.starts) << "case " << station;
    db_->SelectStation(station);
    // Without this the stations of earlier cases would still be visited, and their tasks could
    // start at a later case's time.
    db_->DeleteStation();
  }
}

TEST_F(Scheduler, DisconnectedStationIsWarnedOnceUntilSwitchedOffAndOn) {
  AddStation("ALFA");
  AddStation("BETA");
  AddTask("ALFA", Task("A", stDaily, D(2024, 3, 11, 8, 0)));
  AddTask("BETA", Task("B", stDaily, D(2024, 3, 11, 8, 0)));

  RunPasses(3);
  EXPECT_EQ(Texts(),
            (std::vector<std::string>{
                "ALFA: Planowanie zadania (SC:1)...", "ALFA: " + NotConnectedText("ALFA"),
                "BETA: Planowanie zadania (SC:1)...", "BETA: " + NotConnectedText("BETA")}));

  // Switching off and on forgets what was logged: the pending terms are written again.
  Core().SetEnabled(false);
  // Tick returns before it moves the cursor or touches the catalog, so the number of rows stays at
  // four.
  for (int tick = 0; tick < 20; ++tick)  // switched off: ticks without visiting anything
    EXPECT_EQ(Core().Tick(), kSchedulerTickPause);
  EXPECT_EQ(Logs().size(), 4u);
  Core().SetEnabled(true);
  RunPasses(2);
  const auto texts = Texts();
  ASSERT_EQ(texts.size(), 8u);
  // The second half repeats the first in the same order because RunPasses stopped at the end of a
  // pass. SetEnabled does not reset the cursor; after a stop in mid-pass the rows could begin with
  // BETA.
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 4, texts.end()),
            std::vector<std::string>(texts.begin(), texts.begin() + 4));
  EXPECT_TRUE(targets_.Started().empty());
}

TEST_F(Scheduler, HiddenStationsAndTemplatesAreNotVisited) {
  AddStation("UKRYTA", /*display=*/false);
  AddTask("UKRYTA", Task("A", stDaily, D(2024, 3, 11, 8, 0)));
  AddTask(".SYSTEM", Task("EXTRA", stDaily, D(2024, 3, 11, 8, 0)));
  ASSERT_TRUE(db_->SelectStation(".SYSTEM"));
  testing::ShowStation(db_->Database(),
                       true);  // even a template shown by mistake is never scheduled
  targets_.SetState("UKRYTA", kScheduleWorkerIdle);

  RunPasses(2);
  // An empty log shows more than the absence of starts: a visited station with a due task would
  // have had its term entry written even with no worker connected.
  EXPECT_TRUE(Logs().empty()) << ::testing::PrintToString(Texts());
  EXPECT_TRUE(targets_.Started().empty());
}

TEST_F(Scheduler, InactiveStationGetsNoWarnings) {
  AddStation("WYLACZONA", /*display=*/true, /*active=*/false);
  AddTask("WYLACZONA", Task("A", stDaily, D(2024, 3, 11, 8, 0)));
  targets_.SetState("WYLACZONA", 5);  // its worker stays connected as inactive

  RunPasses(2);
  // State 5 is not idle, so HandleTask returns quietly once the term entry is written. That entry
  // is expected even for an inactive station; only warnings are held back.
  for (const LoggedRow& row : Logs()) EXPECT_EQ(row.level, kLevelInformation) << row.text;
  EXPECT_TRUE(targets_.Started().empty());

  // Now HandleTask does throw, and VisitStation drops the failure because the station is not
  // active.
  targets_.Disconnect("WYLACZONA");
  RunPasses(2);  // not connected: still no warning for a station that is switched off
  for (const LoggedRow& row : Logs()) EXPECT_EQ(row.level, kLevelInformation) << row.text;
}

TEST_F(Scheduler, OnDemandAndFutureTasksAreNeverDue) {
  AddStation("ALFA");
  // Its term is well in the past, so only the schedule kind keeps it from being due.
  AddTask("ALFA", Task("NA_ZADANIE", stOnDemand, D(2024, 3, 1, 8, 0)));
  AddTask("ALFA", Task("JUTRO", stDaily, D(2024, 3, 13, 8, 0)));
  targets_.SetState("ALFA", kScheduleWorkerIdle);

  RunPasses(2);
  EXPECT_TRUE(Logs().empty()) << ::testing::PrintToString(Texts());
  EXPECT_TRUE(targets_.Started().empty());
}

TEST_F(Scheduler, BusyWorkerLeavesTheTaskDueWithoutWarning) {
  AddStation("ALFA");
  AddTask("ALFA", Task("CODZIENNE", stDaily, D(2024, 3, 11, 8, 0)));
  targets_.SetState("ALFA", 3);

  RunPasses(3);
  EXPECT_TRUE(targets_.Started().empty());
  EXPECT_EQ(Texts(), std::vector<std::string>{"ALFA: Planowanie zadania (SC:1)..."});

  targets_.SetState("ALFA", kScheduleWorkerIdle);
  RunPass();
  EXPECT_EQ(targets_.Started(), std::vector<std::string>{"ALFA/CODZIENNE"});
  // The term entry is not repeated at the start, since neither NextTerm nor the count of skipped
  // terms has changed.
  EXPECT_EQ(Logs().size(), 1u);
}

TEST_F(Scheduler, TwoDueTasksOfOneStationStartOnSuccessivePasses) {
  AddStation("ALFA");
  AddTask("ALFA", Task("PIERWSZE", stDaily, D(2024, 3, 11, 8, 0)));
  AddTask("ALFA", Task("DRUGIE", stDaily, D(2024, 3, 11, 8, 0)));
  targets_.SetState("ALFA", kScheduleWorkerIdle);

  // Both tasks are due in the same visit, but the first start sets the worker to state 3 and the
  // second task finds it busy. The expected order is that of saving, not of the alphabet.
  RunPass();
  EXPECT_EQ(targets_.Started(), std::vector<std::string>{"ALFA/PIERWSZE"});
  // The first job ended and moved its term on.
  AddTask("ALFA", Task("PIERWSZE", stDaily, D(2024, 3, 13, 8, 0)));
  targets_.SetState("ALFA", kScheduleWorkerIdle);
  RunPass();
  EXPECT_EQ(targets_.Started(), (std::vector<std::string>{"ALFA/PIERWSZE", "ALFA/DRUGIE"}));
}

// A pause runs from the actual start, not from the planned one: starts at 0, 1.1, 3.2, 7.3, 15.4,
// 31.5 and 63.6 minutes allow the next at 1, 3.1, 7.2, 15.3, 31.4, 63.5 and 123.6. The seventh
// pause would be 64 minutes and is cut to 60. The steps try a moment on either side of these
// limits.
TEST_F(Scheduler, AFailedStartIsTriedAgainAfterAGrowingPause) {
  AddStation("ALFA");
  AddTask("ALFA", Task("CODZIENNE", stDaily, D(2024, 3, 11, 8, 0)));
  const TDateTime first = D(2024, 3, 12, 9, 30);
  // Each job fails in its preparation: the worker is idle again and the term has not moved.
  // The pauses are 1, 2, 4 ... minutes, and never longer than an hour.
  struct Step {
    double minutes;  // after the first start
    size_t starts;   // expected so far
  } steps[] = {{0, 1},    {0.5, 1},   {1.1, 2},   {3.0, 2},   {3.2, 3},  {7.1, 3},
               {7.3, 4},  {15.2, 4},  {15.4, 5},  {31.3, 5},  {31.5, 6}, {63.4, 6},
               {63.6, 7}, {123.5, 7}, {123.7, 8}, {183.6, 8}, {183.8, 9}};
  for (const Step& step : steps) {
    clock_.Set(first + step.minutes * kScheduleMinute);
    // The fake leaves the worker busy after a start. Without this line the busy check would stop
    // the task and the pause would not be tested at all.
    targets_.SetState("ALFA", kScheduleWorkerIdle);
    RunPass();
    EXPECT_EQ(targets_.Started().size(), step.starts) << step.minutes << " min";
  }
  EXPECT_EQ(Texts(), std::vector<std::string>{"ALFA: Planowanie zadania (SC:1)..."});
}

TEST_F(Scheduler, ASuccessfulStartEndsThePause) {
  AddStation("ALFA");
  AddTask("ALFA", Task("CODZIENNE", stDaily, D(2024, 3, 11, 8, 0)));
  const TDateTime first = D(2024, 3, 12, 9, 30);
  for (double minutes : {0.0, 1.1, 3.2}) {  // three failed starts: the next pause is 4 minutes
    clock_.Set(first + minutes * kScheduleMinute);
    targets_.SetState("ALFA", kScheduleWorkerIdle);
    RunPass();
  }
  ASSERT_EQ(targets_.Started().size(), 3u);
  // The job ended well and moved the term on; the new term is due a little later.
  AddTask("ALFA", Task("CODZIENNE", stDaily, D(2024, 3, 12, 9, 33)));
  // This is 09:33:30, well before the running pause ends at 7.2 minutes. The start goes through
  // because the stored attempts belong to another term, so HeldBack discards them.
  clock_.Set(first + 3.5 * kScheduleMinute);
  targets_.SetState("ALFA", kScheduleWorkerIdle);
  RunPass();
  EXPECT_EQ(targets_.Started().size(), 4u);
}

TEST_F(Scheduler, ImpossibleScheduleIsLoggedOnceAndOtherTasksGoOn) {
  AddStation("ALFA");
  AddTask("ALFA", Task("A_ZERO_DNI", stEveryNDays, D(2024, 3, 11, 8, 0), 0));
  AddTask("ALFA", Task("B_RODZAJ", 7, D(2024, 3, 11, 8, 0)));
  AddTask("ALFA", Task("C_DOBRE", stDaily, D(2024, 3, 11, 8, 0)));
  targets_.SetState("ALFA", kScheduleWorkerIdle);

  // The two bad tasks fail while their term is worked out, before the worker is asked for, so it
  // is still idle when C_DOBRE is reached. Their reasons differ and so do their keys, which gives
  // two warnings for one station.
  RunPasses(3);

  EXPECT_TRUE(Core().Enabled());
  EXPECT_EQ(targets_.Started(), std::vector<std::string>{"ALFA/C_DOBRE"});
  std::vector<std::string> warnings;
  for (const LoggedRow& row : Logs())
    if (row.level == kLevelWarning) warnings.push_back(row.task + ": " + row.text);
  ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(Texts());
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the text and leaves its end open.
  EXPECT_EQ(warnings[0].rfind("A_ZERO_DNI: Przeprowadzenie archiwizacji nie było możliwe. "
                              "Powód: Niewłaściwy krok terminu",
                              0),
            0u)
      << warnings[0];
  EXPECT_EQ(warnings[1],
            "B_RODZAJ: Przeprowadzenie archiwizacji nie było możliwe. Powód: Niewłaściwy "
            "parametr 7 podczas ustalania terminu.");
}

TEST_F(Scheduler, SameReasonOfTwoTasksIsLoggedOncePerStation) {
  AddStation("ALFA");
  AddTask("ALFA", Task("A", stDaily, D(2024, 3, 11, 8, 0)));
  AddTask("ALFA", Task("B", stDaily, D(2024, 3, 10, 8, 0)));

  RunPasses(2);
  int warnings = 0;
  for (const LoggedRow& row : Logs()) warnings += row.text == NotConnectedText("ALFA");
  // The key of a failure holds the station and the hash of the reason but not the task, so B's
  // identical reason counts as already logged.
  EXPECT_EQ(warnings, 1) << ::testing::PrintToString(Texts());
}

TEST_F(Scheduler, CatalogFailureIsLoggedAndTheNextTickTriesAgain) {
  AddStation("ALFA");
  AddTask("ALFA", Task("A", stDaily, D(2024, 3, 11, 8, 0)));
  targets_.SetState("ALFA", kScheduleWorkerIdle);
  // Creates the core while the table still exists, so that the failure falls into a tick and not
  // into the opening of the catalogs.
  Core();
  db_->Database().Connection().Exec("ALTER TABLE Tasks RENAME TO Tasks_gone");

  // The failing visit answers the short pause, but the cursor has already moved past ALFA, so the
  // following ticks can still end the pass.
  RunPass();

  EXPECT_TRUE(Core().Enabled());
  const auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u) << ::testing::PrintToString(Texts());
  EXPECT_EQ(logs[0].name, "*SERWER*");
  EXPECT_EQ(logs[0].level, kLevelError);
  EXPECT_EQ(logs[0].text.rfind("Błąd krytyczny programatora zadań. Powód: ", 0), 0u)
      << logs[0].text;

  // Once the catalog answers again, the due task starts without switching off and on.
  db_->Database().Connection().Exec("ALTER TABLE Tasks_gone RENAME TO Tasks");
  // The first of these passes starts the task; the second finds the worker busy, so one start is
  // expected.
  RunPasses(2);
  EXPECT_EQ(targets_.Started(), std::vector<std::string>{"ALFA/A"});
}

TEST_F(Scheduler, LastingCatalogFailureIsLoggedOnce) {
  AddStation("ALFA");
  AddTask("ALFA", Task("A", stDaily, D(2024, 3, 11, 8, 0)));
  Core();
  db_->Database().Connection().Exec("ALTER TABLE Tasks RENAME TO Tasks_gone");

  // Each failing visit reports the same reason under the server's name, hence the same key, and
  // only the first report becomes a row.
  for (int tick = 0; tick < 10; ++tick) Core().Tick();

  EXPECT_TRUE(Core().Enabled());
  EXPECT_EQ(Logs().size(), 1u) << ::testing::PrintToString(Texts());
}

// A pass over many stations takes minutes; each station is compared with the time of its own
// visit, so the stations that are visited within the minute after the term still start.
TEST_F(Scheduler, EachStationIsComparedWithTheTimeOfItsVisit) {
  const std::vector<std::string> stations = {"S1", "S2", "S3", "S4", "S5", "S6"};
  for (const std::string& s : stations) {
    AddStation(s);
    AddTask(s, Task("T", stDaily, D(2024, 3, 11, 8, 0, 0, 1)));
    targets_.SetState(s, kScheduleWorkerIdle);
  }
  clock_.Set(D(2024, 3, 12, 7, 59, 50));
  clock_.SetStep(D(2024, 3, 12, 8, 0, 15) - D(2024, 3, 12, 8, 0, 0));  // 15 s a visit

  RunPass();

  // Visits at 07:59:50, 08:00:05, 08:00:20, 08:00:35, 08:00:50 and 08:01:05.
  EXPECT_EQ(targets_.Started(), (std::vector<std::string>{"S2/T", "S3/T", "S4/T", "S5/T"}));
  std::vector<std::string> warned;
  for (const LoggedRow& row : Logs())
    if (row.text == kMissedText) warned.push_back(row.name);
  EXPECT_EQ(warned, (std::vector<std::string>{"S1", "S6"}));
}

TEST_F(Scheduler, ThreadStartsDueTasksOnlyWhileEnabled) {
  AddStation("ALFA");
  AddTask("ALFA", Task("CODZIENNE", stDaily, D(2024, 3, 11, 8, 0)));
  targets_.SetState("ALFA", kScheduleWorkerIdle);

  // Declared inside the test, so its thread is joined before the fixture's fakes and folder are
  // destroyed.
  TSchedulerTask scheduler(targets_, Factory(), clock_.Function());
  EXPECT_FALSE(scheduler.Enabled());
  scheduler.SetEnabled(true);
  EXPECT_TRUE(scheduler.Enabled());
  ASSERT_TRUE(targets_.WaitForStarts(1));
  EXPECT_EQ(targets_.Started(), std::vector<std::string>{"ALFA/CODZIENNE"});

  // Switching on again wakes the thread from its pause after the pass; the next pass starts
  // the task again once the worker is idle.
  targets_.SetState("ALFA", kScheduleWorkerIdle);
  // The wake-up alone would not be enough. The term has not moved and the clock stands still at
  // 09:30, so the one-minute pause after the first start would never run out; SetEnabled also
  // forgets the attempts.
  scheduler.SetEnabled(true);
  ASSERT_TRUE(targets_.WaitForStarts(2));
  // Takes the lock that the thread holds during a tick, so a tick in progress has ended when this
  // returns.
  scheduler.SetEnabled(false);
  EXPECT_FALSE(scheduler.Enabled());
}

}  // namespace
}  // namespace vtx
