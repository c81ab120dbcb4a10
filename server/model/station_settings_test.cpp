#include "server/model/station_settings.h"

#include <gtest/gtest.h>

#include "server/model/task_terms.h"

namespace vtx {
namespace {

// The terms grow with the first letter of the name: "A" (65) gives NextTerm 45065 and "B" gives
// 45066, so A is the next task to run.
TTask Task(const char* name, int32_t at_shutdown = 0, bool def = false) {
  TTask t;
  t.TaskName = name;
  t.BackOnShutdown = at_shutdown;
  t.TaskDefault = def;
  t.ScheduleType = stDaily;
  t.NextTerm = 45000 + name[0];
  t.LastTerm = 44000 + name[0];
  return t;
}

TEST(StationSettings, DeriveSetsTheShutdownBytesAndTheSummary) {
  TSettings s;
  // The station permits cancelling and the worker block holds old ones; without a shutdown task
  // both bytes must still fall to 0.
  s.BackupOnShutdownCanUserCancel = true;
  s.Worker.BACKUPONSHUTDOWN = 1;
  s.Worker.BackupOnShutdownCanUserCancel = 1;
  s.Tasks = {Task("A", 0, true), Task("B")};
  DeriveStationSettings(s);
  EXPECT_EQ(s.Worker.BACKUPONSHUTDOWN, 0);
  EXPECT_EQ(s.Worker.BackupOnShutdownCanUserCancel, 0);
  EXPECT_EQ(s.Terms, TermsInfoOf(s.Tasks));
  EXPECT_EQ(s.Terms.NextTaskName, "A");

  s.Tasks[1].BackOnShutdown = bsAlways;
  DeriveStationSettings(s);
  EXPECT_EQ(s.Worker.BACKUPONSHUTDOWN, 1);
  EXPECT_EQ(s.Worker.BackupOnShutdownCanUserCancel, 1);
  s.BackupOnShutdownCanUserCancel = false;
  DeriveStationSettings(s);
  EXPECT_EQ(s.Worker.BackupOnShutdownCanUserCancel, 0);
}

TEST(StationSettings, WorkerBlockIsReadyToTravel) {
  TSettings s;
  s.Worker.BACKUPONSHUTDOWN = 7;
  s.Worker.COMMANDS = std::string(20000, 'k');
  const TWorkerSettings block = WorkerBlockOf(s);
  EXPECT_EQ(block.BACKUPONSHUTDOWN, 1);
  EXPECT_EQ(block.COMMANDS.size(), 16383u);
  EXPECT_EQ(block.LEVEL, 4);
  EXPECT_EQ(SerializeWorkerSettings(block).size(), 16428u);

  // The catalog reads the user's choice from the station's column even without a backup at
  // shutdown; the worker does not get it then.
  s.Worker.BACKUPONSHUTDOWN = 0;
  s.Worker.BackupOnShutdownCanUserCancel = 1;
  EXPECT_EQ(WorkerBlockOf(s).BackupOnShutdownCanUserCancel, 0);
  s.Worker.BACKUPONSHUTDOWN = 1;
  EXPECT_EQ(WorkerBlockOf(s).BackupOnShutdownCanUserCancel, 1);
}

TEST(StationSettings, RestoreEditorDefaultsLeavesThePeriodAndTheRest) {
  TSettings s;
  s.Worker = {};  // every worker value 0
  s.Worker.COMMANDS = "x";
  s.BACKUPLOCKED = false;
  s.BACKUPLOCKEDCANSUSPEND = s.BACKUPLOCKEDCANCANCEL = s.BACKUPLOCKEDCANDELAY = true;
  s.TIMESYNC = s.NetworkWarnings = false;
  s.FRAGTHRESHOLD = s.FRAGSIZE = 1;
  s.SpeedLimit = {4000, 0.25, 0.75, slExceptSunday};
  s.DESCRIPT = "opis";
  s.Active = false;
  RestoreEditorDefaults(s);
  TWorkerSettings expected = DefaultWorkerSettings();
  expected.COMMANDS = "x";
  EXPECT_EQ(s.Worker, expected);
  EXPECT_TRUE(s.BACKUPLOCKED);
  EXPECT_FALSE(s.BACKUPLOCKEDCANSUSPEND || s.BACKUPLOCKEDCANCANCEL || s.BACKUPLOCKEDCANDELAY);
  EXPECT_TRUE(s.TIMESYNC && s.NetworkWarnings);
  EXPECT_EQ(s.FRAGTHRESHOLD, 20971520);
  EXPECT_EQ(s.FRAGSIZE, 1048576);  // the editor's 1024 kB, not the column's 10485760
  EXPECT_EQ(s.SpeedLimit, (TSpeedLimit{0, 0.25, 0.75, slNoException}));
  EXPECT_EQ(s.DESCRIPT, "opis");
  EXPECT_FALSE(s.Active);
}

TEST(StationSettings, EveryStationHasADefaultTask) {
  TSettings empty;
  EnsureDefaultTask(empty);
  ASSERT_EQ(empty.Tasks.size(), 1u);
  EXPECT_EQ(empty.Tasks[0].TaskName, "PODSTAWOWE");
  EXPECT_TRUE(empty.Tasks[0].TaskDefault);
  EXPECT_TRUE(NeverRan(empty.Tasks[0].LastTerm));

  TSettings none;
  // The list is put in name order before the flag is given, so A becomes the default although B
  // was passed first.
  none.Tasks = {Task("B"), Task("A")};
  EnsureDefaultTask(none);
  EXPECT_EQ(none.Tasks[0].TaskName, "A");
  EXPECT_TRUE(none.Tasks[0].TaskDefault);
  EXPECT_FALSE(none.Tasks[1].TaskDefault);

  TSettings kept;
  // An existing default keeps its flag and moves to the front, ahead of A.
  kept.Tasks = {Task("A"), Task("B", 0, true)};
  EnsureDefaultTask(kept);
  EXPECT_EQ(kept.Tasks[0].TaskName, "B");
  EXPECT_FALSE(kept.Tasks[1].TaskDefault);
}

}  // namespace
}  // namespace vtx
