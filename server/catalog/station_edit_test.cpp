#include "server/catalog/station_edit.h"

#include <gtest/gtest.h>

#include <cmath>

#include "server/catalog/catalog_admin.h"
#include "server/catalog/catalog_test_support.h"
#include "server/model/task_terms.h"

namespace vtx {
namespace {

using testing::TempFolder;

const TDateTime kMorning = EncodeDateTime(2024, 3, 12, 7, 0);  // a Tuesday, 07:00
const TDateTime kHalfPastNine = 21.5 / 24;
constexpr int32_t kMondayAndFriday = 1 | 16;

class StationEditTest : public ::testing::Test {
 protected:
  StationEditTest() : home_(testing::NewCatalog(folder_)) {}

  TVTXDBAbstractionLayer Catalog() {
    CatalogEnvironment env = testing::TestEnvironment(home_);
    env.now = [] { return kMorning; };
    return TVTXDBAbstractionLayer(std::move(env));
  }

  static TaskEdit Weekdays(std::string name, int32_t mask) {
    TaskEdit edit;
    edit.task.TaskName = std::move(name);
    edit.task.ScheduleType = stWeekdays;
    edit.task.ScheduleData = mask;
    edit.task.RangeIncluds = "/home";
    edit.start_time = kHalfPastNine;
    return edit;
  }

  // The edit of a stored station as the editor reads it back.
  StationEdit Loaded(const std::string& station) {
    TVTXDBAbstractionLayer db = Catalog();
    EXPECT_TRUE(db.SelectStation(station));
    const TSettings s = db.LoadSettings();
    StationEdit edit;
    edit.station = station;
    edit.active = s.Active;
    edit.description = s.DESCRIPT;
    for (const TTask& t : s.Tasks) edit.loaded_tasks.push_back(t.TaskName);
    for (const TTask& t : s.Tasks)
      edit.tasks.push_back(TaskEdit{.loaded_name = t.TaskName,
                                    .stamp = TermsStamp(t),
                                    .task = t,
                                    .start_time = t.NextTerm - std::floor(t.NextTerm),
                                    .term_date = std::nullopt,
                                    .exact_time_only = false,
                                    .period_anchor = std::nullopt});
    return edit;
  }

  StationSaveResult AddBiuro() {
    StationEdit edit;
    edit.station = "biuro1";
    edit.adding = true;
    edit.description = "Biuro";
    edit.tasks.push_back(Weekdays("codzienna", kMondayAndFriday));
    TVTXDBAbstractionLayer db = Catalog();
    return SaveStationEdit(db, edit);
  }

  TempFolder folder_;
  std::string home_;
};

TEST_F(StationEditTest, NewStationGetsItsWeekdayTaskWithTheNextChosenDay) {
  const StationSaveResult r = AddBiuro();
  EXPECT_EQ(r.station, "BIURO1");
  ASSERT_EQ(r.settings.Tasks.size(), 1u);
  const TTask& t = r.settings.Tasks[0];
  EXPECT_EQ(t.TaskName, "CODZIENNA");
  EXPECT_TRUE(t.TaskDefault);
  EXPECT_TRUE(NeverRan(t.LastTerm));
  // Tuesday morning: the next Monday-or-Friday term is Friday 21:30.
  EXPECT_NEAR(t.NextTerm, EncodeDateTime(2024, 3, 15, 21, 30), 1.0 / 86400);
  EXPECT_EQ(r.settings.Terms.NextTaskName, "CODZIENNA");
  EXPECT_EQ(r.settings.DESCRIPT, "Biuro");

  TVTXDBAbstractionLayer db = Catalog();
  StationEdit again;
  again.station = "BIURO1";
  again.adding = true;
  again.tasks.push_back(Weekdays("X", 1));
  EXPECT_THROW(SaveStationEdit(db, again), ECatalogAdmin);
}

TEST_F(StationEditTest, RenameKeepsTheTermsAndReportsTheOldName) {
  AddBiuro();
  {
    TVTXDBAbstractionLayer db = Catalog();
    ASSERT_TRUE(db.SelectStation("BIURO1"));
    db.UpdateTerms("CODZIENNA", false);  // a backup ran
  }
  StationEdit edit = Loaded("BIURO1");
  const TTask before = edit.tasks[0].task;
  edit.tasks[0].task.TaskName = "dzienna";
  edit.tasks[0].task.RangeExcluds = "*.tmp";
  edit.tasks.push_back(Weekdays("TYGODNIOWA", 64));
  TVTXDBAbstractionLayer db = Catalog();
  const StationSaveResult r = SaveStationEdit(db, edit);

  ASSERT_EQ(r.renamed.size(), 1u);
  EXPECT_EQ(r.renamed[0].from, "CODZIENNA");
  EXPECT_EQ(r.renamed[0].to, "DZIENNA");
  ASSERT_EQ(r.settings.Tasks.size(), 2u);
  const TTask& renamed = r.settings.Tasks[0];
  EXPECT_EQ(renamed.TaskName, "DZIENNA");
  EXPECT_TRUE(renamed.TaskDefault);
  EXPECT_EQ(renamed.RangeExcluds, "*.tmp");
  EXPECT_EQ(TermsStamp(renamed), TermsStamp(before));
  EXPECT_FALSE(r.settings.Tasks[1].TaskDefault);
}

TEST_F(StationEditTest, ABackupSinceLoadingRefusesTheWholeSave) {
  AddBiuro();
  StationEdit edit = Loaded("BIURO1");
  edit.description = "zmieniony";
  edit.tasks[0].task.RangeIncluds = "/etc";
  {
    TVTXDBAbstractionLayer db = Catalog();
    ASSERT_TRUE(db.SelectStation("BIURO1"));
    db.UpdateTerms("CODZIENNA", false);
  }
  TVTXDBAbstractionLayer db = Catalog();
  EXPECT_THROW(SaveStationEdit(db, edit), EStationEditConflict);
  const StationEdit stored = Loaded("BIURO1");
  EXPECT_EQ(stored.description, "Biuro");
  EXPECT_EQ(stored.tasks[0].task.RangeIncluds, "/home");
}

TEST_F(StationEditTest, ATaskAddedElsewhereSinceLoadingRefusesTheSave) {
  AddBiuro();
  StationEdit edit = Loaded("BIURO1");
  {
    TVTXDBAbstractionLayer db = Catalog();
    ASSERT_TRUE(db.SelectStation("BIURO1"));
    TTask other;
    other.TaskName = "Z_NARZEDZIA";
    db.SaveTask(other);
    ASSERT_EQ(db.LoadTasks().size(), 2u);
  }
  TVTXDBAbstractionLayer db = Catalog();
  EXPECT_THROW(SaveStationEdit(db, edit), EStationEditConflict);
  ASSERT_TRUE(db.SelectStation("BIURO1"));
  EXPECT_EQ(db.LoadTasks().size(), 2u);
}

TEST_F(StationEditTest, ChangedScheduleGetsANewTermAndUnchangedKeepsIt) {
  AddBiuro();
  StationEdit edit = Loaded("BIURO1");
  const TDateTime kept = edit.tasks[0].task.NextTerm;
  edit.tasks[0].task.Comment = "tylko opis";
  TVTXDBAbstractionLayer db = Catalog();
  EXPECT_EQ(SaveStationEdit(db, edit).settings.Tasks[0].NextTerm, kept);

  edit = Loaded("BIURO1");
  edit.tasks[0].task.ScheduleData = 2;  // Tuesday only: today 21:30
  EXPECT_NEAR(SaveStationEdit(db, edit).settings.Tasks[0].NextTerm,
              EncodeDateTime(2024, 3, 12, 21, 30), 1.0 / 86400);
}

TEST_F(StationEditTest, DefaultTaskStaysAndDeleteHidesTheStation) {
  AddBiuro();
  StationEdit edit = Loaded("BIURO1");
  edit.tasks[0] = Weekdays("INNA", 1);
  TVTXDBAbstractionLayer db = Catalog();
  EXPECT_THROW(SaveStationEdit(db, edit), ECatalogAdmin);

  DeleteStationSettings(db, "BIURO1");
  ASSERT_TRUE(db.SelectStation("BIURO1"));
  EXPECT_FALSE(db.Displayed());
  EXPECT_TRUE(db.LoadTasks().empty());
  // Adding it again takes up its row.
  EXPECT_EQ(AddBiuro().settings.Tasks.size(), 1u);
}

// BIURO2 with its own default task (a backup ran), a weekly task, and its own worker values.
class StationEditGroupTest : public StationEditTest {
 protected:
  StationEditGroupTest() {
    AddBiuro();
    StationEdit edit;
    edit.station = "BIURO2";
    edit.adding = true;
    edit.tasks.push_back(Weekdays("PODSTAWOWE", 1));
    edit.tasks.push_back(Weekdays("TYGODNIOWA", 64));
    TVTXDBAbstractionLayer db = Catalog();
    SaveStationEdit(db, edit);
    EXPECT_TRUE(db.SelectStation("BIURO2"));
    db.UpdateTerms("PODSTAWOWE", false);
    TSettings s = db.LoadSettings();
    s.Worker.READRETRY = 3;
    s.Worker.COMMANDS = "polecenia biura 2";
    s.TIMESYNC = false;
    db.SaveSettings(s);
  }

  GroupMember Member() {
    const StationEdit loaded = Loaded("BIURO2");
    GroupMember m;
    m.station = "BIURO2";
    m.loaded_tasks = loaded.loaded_tasks;
    for (const TaskEdit& t : loaded.tasks) m.stamps[t.task.TaskName] = t.stamp;
    return m;
  }

  // BIURO1 edited: a weekly task added, its worker values changed and stored.
  std::pair<StationEdit, TSettings> Edited() {
    StationEdit edit = Loaded("BIURO1");
    edit.tasks.push_back(Weekdays("TYGODNIOWA", 32));
    TVTXDBAbstractionLayer db = Catalog();
    TSettings source = SaveStationEdit(db, edit).settings;
    source.Worker.READRETRY = 9;
    source.Worker.COMMANDS = "polecenia biura 1";
    source.TIMESYNC = true;
    db.SaveSettings(source);
    return {edit, source};
  }

  TSettings Stored(const std::string& station) {
    TVTXDBAbstractionLayer db = Catalog();
    EXPECT_TRUE(db.SelectStation(station));
    return db.LoadSettings();
  }
};

TEST_F(StationEditGroupTest, ChosenPartsAreCopiedAndTheMembersTasksKeepTheirTerms) {
  const TSettings before = Stored("BIURO2");
  const GroupMember member = Member();
  const auto [edit, source] = Edited();
  TVTXDBAbstractionLayer db = Catalog();
  const StationSaveResult r =
      SaveGroupMember(db, member, edit, source, GroupParts{.tasks = true, .advanced = true});

  ASSERT_EQ(r.settings.Tasks.size(), 2u);
  const TTask& first = r.settings.Tasks[0];
  EXPECT_EQ(first.TaskName, "CODZIENNA");
  EXPECT_TRUE(first.TaskDefault);
  EXPECT_EQ(first.ScheduleData, kMondayAndFriday);
  EXPECT_EQ(first.LastTerm, before.Tasks[0].LastTerm);  // the default task's backups stay
  EXPECT_EQ(r.settings.Tasks[1].TaskName, "TYGODNIOWA");
  EXPECT_EQ(r.settings.Tasks[1].ScheduleData, 32);
  EXPECT_EQ(r.settings.Tasks[1].LastTerm, before.Tasks[1].LastTerm);
  EXPECT_EQ(r.settings.Worker.READRETRY, 9);
  EXPECT_TRUE(r.settings.TIMESYNC);
  EXPECT_EQ(r.settings.Worker.COMMANDS, "polecenia biura 2");  // not chosen
  EXPECT_TRUE(r.renamed.empty());

  const StationSaveResult commands =
      SaveGroupMember(db, Member(), edit, source, GroupParts{.commands = true});
  EXPECT_EQ(commands.settings.Worker.COMMANDS, "polecenia biura 1");
  EXPECT_EQ(commands.settings.Tasks, r.settings.Tasks);
}

// The edited station's day of the next term is its own: a member's scheduled task keeps its
// day and takes the time and the exact-time flag.
TEST_F(StationEditGroupTest, AMembersScheduledTaskKeepsItsDayOfTheNextTerm) {
  const TSettings before = Stored("BIURO2");
  auto [edit, source] = Edited();
  edit.tasks[0].task.ScheduleData = 1;  // as BIURO2's default task
  edit.tasks[0].term_date = EncodeDateTime(2031, 1, 6);
  edit.tasks[0].exact_time_only = true;
  TVTXDBAbstractionLayer db = Catalog();
  const StationSaveResult r =
      SaveGroupMember(db, Member(), edit, source, GroupParts{.tasks = true});
  const TDateTime day = std::floor(before.Tasks[0].NextTerm);
  EXPECT_EQ(r.settings.Tasks[0].NextTerm, ComposeNextTerm(day, kHalfPastNine, true, 0));
}

// Every value of "Zaawansowane" differs between the two stations: the part copies all of them
// and nothing else; "Polecenia zdalne" copies the command list and nothing else.
TEST_F(StationEditGroupTest, EachPartCopiesExactlyItsOwnValues) {
  auto [edit, source] = Edited();
  TWorkerSettings& w = source.Worker;
  w.RESENDINTERVAL = 1001, w.READTIMEOUT = 1002, w.SENDBUFFERSIZE = 1003;
  w.RECONNECTINTERVAL = 1004, w.CACHESIZE = 1005, w.CUSTOMBLOCKSIZE = 1006, w.LEVEL = 7;
  w.PRIORITY = 5, w.READRETRY = 8, w.READRETRYDELAY = 1009;
  source.BackupOnShutdownCanUserCancel = true;
  source.BACKUPLOCKED = false;
  source.BACKUPLOCKEDCANSUSPEND = source.BACKUPLOCKEDCANCANCEL = source.BACKUPLOCKEDCANDELAY = true;
  source.FRAGTHRESHOLD = 300 * 1024, source.FRAGSIZE = 200 * 1024;
  source.SpeedLimit = {.SpeedLimit = 700,
                       .SpeedLimitPeriodStart = 0.25,
                       .SpeedLimitPeriodStop = 0.75,
                       .SpeedLimitExceptCase = slExceptSunday};
  source.NetworkWarnings = false;
  source.DESCRIPT = "opis biura 1";
  const TSettings before = Stored("BIURO2");
  TVTXDBAbstractionLayer db = Catalog();

  TSettings advanced = SaveGroupMember(db, Member(), edit, source, {.advanced = true}).settings;
  AdvancedSettings expected = AdvancedOf(source);
  // BACKUPONSHUTDOWN follows the member's own tasks, none of which backs up at shutdown; the
  // catalog keeps the other shutdown byte in the station's own column.
  expected.worker.BACKUPONSHUTDOWN = 0;
  expected.worker.BackupOnShutdownCanUserCancel = 1;
  EXPECT_EQ(AdvancedOf(advanced), expected);
  ApplyAdvanced(AdvancedOf(before), advanced);
  EXPECT_EQ(advanced, before);

  TSettings commands = SaveGroupMember(db, Member(), edit, source, {.commands = true}).settings;
  EXPECT_EQ(commands.Worker.COMMANDS, "polecenia biura 1");
  EXPECT_EQ(AdvancedOf(commands), expected);
  commands.Worker.COMMANDS = before.Worker.COMMANDS;
  ApplyAdvanced(AdvancedOf(before), commands);
  EXPECT_EQ(commands, before);
}

TEST_F(StationEditGroupTest, AMemberBackedUpSinceLoadingIsLeftAsItWas) {
  const GroupMember member = Member();
  {
    TVTXDBAbstractionLayer db = Catalog();
    ASSERT_TRUE(db.SelectStation("BIURO2"));
    db.UpdateTerms("TYGODNIOWA", false);
  }
  const TSettings before = Stored("BIURO2");
  const auto [edit, source] = Edited();
  TVTXDBAbstractionLayer db = Catalog();
  EXPECT_THROW(
      SaveGroupMember(db, member, edit, source, GroupParts{.tasks = true, .advanced = true}),
      EStationEditConflict);
  EXPECT_EQ(Stored("BIURO2"), before);
}

// A template made from BIURO1's editor over BIURO2's worker values, loaded into BIURO2 and
// deleted again.
TEST_F(StationEditGroupTest, ATemplateGetsNewIdentitiesAndGivesItsWorkerValues) {
  const StationEdit edit = Loaded("BIURO1");
  TVTXDBAbstractionLayer db = Catalog();
  const size_t shipped = db.Patterns().size();
  EXPECT_EQ(SaveTemplate(db, " wzór (biuro).", edit, "BIURO2"), "WZÓRBIURO");
  EXPECT_THROW(SaveTemplate(db, "wzórbiuro", edit, "BIURO2"), ECatalogAdmin);
  EXPECT_THROW(SaveTemplate(db, "(.)", edit, "BIURO2"), ECatalogAdmin);

  TPatternList patterns = db.Patterns();
  ASSERT_EQ(patterns.size(), shipped + 1);
  std::erase_if(patterns, [](const TSettingsPattern& p) { return p.name != "WZÓRBIURO"; });
  ASSERT_EQ(patterns.size(), 1u);
  ASSERT_TRUE(db.SelectStation(".WZÓRBIURO"));
  EXPECT_FALSE(db.Displayed());
  const TSettings pattern = patterns[0].settings;
  ASSERT_EQ(pattern.Tasks.size(), 1u);
  EXPECT_EQ(pattern.Tasks[0].TaskName, "CODZIENNA");
  EXPECT_TRUE(NeverRan(pattern.Tasks[0].LastTerm));
  EXPECT_NE(pattern.Tasks[0].LastTerm, edit.tasks[0].task.LastTerm);
  EXPECT_EQ(pattern.Worker.COMMANDS, "polecenia biura 2");

  TSettings changed = pattern;
  changed.Worker.COMMANDS = "polecenia wzoru";
  changed.Worker.READRETRY = 5;
  db.SaveSettings(changed);
  StationEdit apply = Loaded("BIURO1");
  apply.from_template = "WZÓRBIURO";
  const StationSaveResult r = SaveStationEdit(db, apply);
  EXPECT_EQ(r.settings.Worker.COMMANDS, "polecenia wzoru");
  EXPECT_EQ(r.settings.Worker.READRETRY, 5);

  DeleteTemplate(db, "WZÓRBIURO");
  EXPECT_EQ(db.Patterns().size(), shipped);
  EXPECT_THROW(DeleteTemplate(db, "WZÓRBIURO"), ECatalogAdmin);
  apply = Loaded("BIURO1");
  apply.from_template = "WZÓRBIURO";
  EXPECT_THROW(SaveStationEdit(db, apply), EStationEditConflict);
}

}  // namespace
}  // namespace vtx
