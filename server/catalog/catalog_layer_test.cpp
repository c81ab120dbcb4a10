#include "server/catalog/catalog_layer.h"

#include <gtest/gtest.h>

#include "base/comma_text.h"
#include "common/settings_cipher.h"
#include "server/catalog/catalog_test_support.h"
#include "server/catalog/settings_row.h"
#include "server/catalog/warning_list.h"

namespace vtx {
namespace {

using testing::TempFolder;

class CatalogLayer : public ::testing::Test {
 protected:
  CatalogLayer() : home_(testing::NewCatalog(folder_)), db_(testing::TestEnvironment(home_)) {}

  // A new name has no row to find, yet it stays selected, and the write that follows creates the
  // row under it. Swapping the two calls would write to whichever station was selected before.
  void AddStation(const std::string& name) {
    db_.SelectStation(name);
    db_.Database().SetStationFields({"DISPLAY"}, {int64_t{1}}, true);
  }

  // The order matters: members are built as declared, home_ from folder_ and db_ from home_, and
  // destroyed in reverse, so the connection goes before the folder.
  TempFolder folder_;
  std::string home_;
  TVTXDBAbstractionLayer db_;
};

TSettings SampleSettings() {
  TSettings s;
  s.Active = false;
  s.DESCRIPT = "Księgowość, pokój 12";
  s.BACKUPLOCKEDCANDELAY = true;
  s.BackupOnShutdownCanUserCancel = true;
  s.TIMESYNC = false;
  s.FRAGTHRESHOLD = 4096 * 1024;
  s.FRAGSIZE = 2048 * 1024;
  s.Terms = {45000.25, 45001.5, "", "B"};
  s.Worker.RESENDINTERVAL = 15000;
  s.Worker.CACHESIZE = 65600;
  s.Worker.BACKUPONSHUTDOWN = 1;
  // Agrees with the flag of the same name outside Worker; the round trip compares the whole
  // record, so the two must match.
  s.Worker.BackupOnShutdownCanUserCancel = 1;
  s.Worker.LEVEL = 9;
  s.Worker.COMMANDS = "c2VrcmV0";
  s.SpeedLimit = {4000, 0.25, 0.75, slExceptWeekend};
  s.NetworkWarnings = false;
  TTask a;
  a.TaskName = "A";
  a.TaskDefault = true;
  a.RangeIncluds = WriteCommaText({"/home/*.*", "/etc"});
  a.LastTerm = 123;
  a.NextTerm = 45001.5;
  a.RepRemote = 1;
  // Starts as a copy, so B shares A's folders, NextTerm and RepRemote and differs only in the
  // fields set below.
  TTask b = a;
  b.TaskName = "B";
  b.TaskDefault = false;
  b.ScheduleType = stWeekdays;
  b.ScheduleData = 0b0010101;
  b.BackOnShutdown = bsAlways;
  b.LastTerm = 456;
  b.PeriodStart = 37398.25;
  s.Tasks = {a, b};
  return s;
}

TEST_F(CatalogLayer, SettingsRecordSurvivesSaveAndLoad) {
  AddStation("KSIEGOWA");
  const TSettings saved = SampleSettings();
  db_.SaveSettings(saved);
  TSettings loaded = db_.LoadSettings();
  EXPECT_EQ(loaded, saved);

  // Saving again replaces the tasks rather than adding to them.
  TSettings fewer = saved;
  // Drops B. If the second save left old rows behind, B would come back and the lists would
  // differ.
  fewer.Tasks.pop_back();
  db_.SaveSettings(fewer);
  EXPECT_EQ(db_.LoadSettings().Tasks, fewer.Tasks);
}

TEST_F(CatalogLayer, WorkerBlockFollowsTheRowAsTheServerSendsIt) {
  AddStation("PC");
  // Written straight into the row: a record saved through SaveSettings would be cut already.
  db_.Database().SetStationFields({"BACKUPONSHUTDOWN", "BackupOnShutdownCanUserCancel", "Commands"},
                                  {int64_t{2}, int64_t{1}, std::string(20000, 'k')}, false);
  TWorkerSettings w = db_.WorkerSettings();
  // The row holds 2 but the block reports 1; likewise 20000 characters of Commands come back as
  // 16383. The last two values checked were never written here, so they are what a newly added
  // station yields.
  EXPECT_EQ(w.BACKUPONSHUTDOWN, 1);
  EXPECT_EQ(w.BackupOnShutdownCanUserCancel, 1);
  EXPECT_EQ(w.COMMANDS.size(), 16383u);
  EXPECT_EQ(w.RECONNECTINTERVAL, 4000);
  EXPECT_EQ(w.CACHESIZE, 200000);
}

TEST_F(CatalogLayer, ChangedSettingsOfTheStationReadBack) {
  AddStation("PC");
  TSettings settings = db_.LoadSettings();
  settings.Worker.LEVEL = 7;
  settings.DESCRIPT = "opis";
  settings.Active = false;
  settings.TIMESYNC = false;
  settings.NetworkWarnings = false;
  db_.SaveSettings(settings);
  // Comes after SaveSettings because that call writes the speed limit too, and would put back the
  // one loaded earlier.
  db_.SetSpeedLimit({800, 0.25, 0.5, slExceptSunday});
  EXPECT_EQ(db_.WorkerSettings().LEVEL, 7);
  EXPECT_EQ(db_.LoadSettings().DESCRIPT, "opis");
  EXPECT_FALSE(db_.Active());
  EXPECT_FALSE(db_.TimeSync());
  EXPECT_FALSE(db_.NetworkWarnings());
  // Set when the station was added; saving the settings must leave it alone.
  EXPECT_TRUE(db_.Displayed());
  EXPECT_EQ(db_.SpeedLimit(), (TSpeedLimit{800, 0.25, 0.5, slExceptSunday}));
  EXPECT_EQ(db_.SelectedName(), "PC");
  EXPECT_EQ(sql::AsInteger(db_.Database().Field("PERIOD")), 0);
  // INNA has no row, and saving raises an error instead of creating one.
  db_.SelectStation("INNA");
  EXPECT_THROW(db_.SaveSettings(settings), EVTXDBAbstractionLayer);
  EXPECT_THROW(db_.SetSpeedLimit({}), EVTXDBAbstractionLayer);
}

TEST_F(CatalogLayer, StoreFolderRules) {
  db_.SetDestationFolder("");  // ignored
  // Written straight to the row, so both getters meet an empty path whatever the setter did with
  // one.
  db_.Database().SetFields("STO", {"PATH"}, {std::string()}, false);
  try {
    db_.GetDestationFolder();
    FAIL();
  } catch (const EVTXDBAbstractionLayer& e) {
    EXPECT_STREQ(e.what(), "TVTXDBAbstractionLayer.GetDestationFolder: Pusta ścieżka docelowa");
  }
  try {
    db_.GetDestationFolderQuoted();
    FAIL();
  } catch (const EVTXDBAbstractionLayer& e) {
    EXPECT_STREQ(e.what(), "Błąd wewnętrzny GDF01 - Pusta scieżka docelowa!");
  }
  db_.SetDestationFolder("/srv/kopie zapasowe");
  EXPECT_EQ(db_.GetDestationFolder(), "/srv/kopie zapasowe");
  EXPECT_EQ(db_.GetDestationFolderQuoted(), "\"/srv/kopie zapasowe\"");
}

TEST_F(CatalogLayer, PasswordsAreStoredEnciphered) {
  // The list is flat, three elements to an entry with the password first: elements 0 and 3 are the
  // passwords, and element 0 is the current one.
  db_.SetZipPasswords(WriteCommaText({"pierwsze", "x", "y", "drugie", "x", "y"}));
  EXPECT_EQ(db_.CurrentPassword(), "pierwsze");
  EXPECT_EQ(db_.Passwords(), "pierwsze,drugie");
  const std::string stored = GetSettingText(db_.Database(), "ZIPPWD");
  EXPECT_EQ(stored.find("pierwsze"), std::string::npos);
  EXPECT_EQ(EncryptSettingText(stored, kKeyNone, false), db_.GetZipPasswords());
  db_.SetZipPasswords("");
  EXPECT_EQ(db_.CurrentPassword(), "");
}

TEST_F(CatalogLayer, AListStoredUnprotectedIsReadAndProtectedOnItsFirstRead) {
  // The last element contains a comma, so it must be quoted to stay one element and keep the
  // groups of three aligned.
  const std::string plain =
      WriteCommaText({"pierwsze", "2019-03-01", "", "drugie hasło", "2018-01-02", "stare, z 2018"});
  SetSettingText(db_.Database(), "ZIPPWD", plain);
  EXPECT_EQ(db_.GetZipPasswords(), plain);
  EXPECT_EQ(db_.CurrentPassword(), "pierwsze");
  EXPECT_EQ(db_.Passwords(), WriteCommaText({"pierwsze", "drugie hasło"}));
  // The reads above have rewritten the row: the plain password is gone from it, yet deciphering
  // gives back the same list.
  const std::string stored = GetSettingText(db_.Database(), "ZIPPWD");
  EXPECT_EQ(stored.find("pierwsze"), std::string::npos);
  EXPECT_EQ(EncryptSettingText(stored, kKeyNone, false), plain);
}

TEST_F(CatalogLayer, ReplicationSettingsAndTheRemotePath) {
  // Unset is empty, never the root folder: a mirror of the store into "/" would delete there.
  EXPECT_EQ(db_.GetRemotePath(), "");
  for (ReplicationKind kind :
       {ReplicationKind::kRemote, ReplicationKind::kDisc, ReplicationKind::kTape}) {
    ReplicationSettings r{2, {ssWeekdays, 0b11, 0.75}, 45000.75, "/mnt/cel"};
    db_.SetReplication(kind, r);
    EXPECT_EQ(db_.GetReplication(kind), r);
  }
  EXPECT_EQ(db_.GetRemotePath(), "/mnt/cel");
  EXPECT_EQ(GetSettingText(db_.Database(), "REPDiscDEVICE"), "/mnt/cel");
}

TEST_F(CatalogLayer, SecretBlobsRoundTrip) {
  const std::string script = "function OnStart(App) { SScript.Echo(\"zażółć\"); }";
  SetSettingSecretBlob(db_.Database(), "ScriptCode", script);
  EXPECT_EQ(GetSettingSecretBlob(db_.Database(), "ScriptCode"), script);
  // The round trip alone would also pass for a value stored as text, so the storage class is
  // checked as well.
  auto s = db_.Database().Connection().Prepare("SELECT typeof(ScriptCode) FROM SETTINGS");
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(s.Text(0), "blob");
}

TEST_F(CatalogLayer, WalksEveryStationAndDeletesOne) {
  for (const char* name : {"B", "a", "C"}) AddStation(name);
  // Sorted without regard to case; plain byte order would give B, C, a.
  EXPECT_EQ(testing::StationNames(db_), (std::vector<std::string>{"a", "B", "C"}));

  db_.SelectStation("b");
  TTask t;
  t.TaskName = "T";
  db_.SaveTask(t);
  db_.DeleteStation();
  EXPECT_FALSE(db_.SelectStation("B"));
  EXPECT_EQ(testing::StationNames(db_), (std::vector<std::string>{"a", "C"}));
  EXPECT_EQ(db_.Database().Connection().RowCount("Tasks"), 2) << "the station's tasks went with it";
}

TEST_F(CatalogLayer, LogAsSelectsRealStationsOnly) {
  AddStation("PC");
  // Selects another name first, so that the switch to PC made by LogAs is visible.
  db_.SelectStation("INNA");
  db_.LogAs("PC", 3000, "ZAD", 0, 1400, "uwaga");
  EXPECT_EQ(db_.SelectedName(), "PC");
  db_.LogAs(std::string(kLogServer), 2000, "", 0, 0, "start");
  EXPECT_EQ(db_.SelectedName(), "PC") << "a pseudo-station is never selected";
  db_.LogAs("192.168.1.7", 5000, "", 0, 0, "obcy");
  // The last name has no station row, but its event is still written: three calls, three rows.
  EXPECT_EQ(db_.Database().Connection().RowCount("LOG"), 3);
}

TEST_F(CatalogLayer, FindsAStationWhateverTheCaseOfItsPolishLetters) {
  AddStation("ZAŻÓŁĆ");
  for (const char* typed : {"zażółć", "Zażółć", "ZAŻÓŁĆ"}) {
    // Moves the selection away each time, so a match left from the previous spelling cannot pass
    // for a new one. SelectedName then gives the stored spelling, not the typed one.
    db_.SelectStation("INNA");
    ASSERT_TRUE(db_.SelectStation(typed)) << typed;
    EXPECT_EQ(db_.SelectedName(), "ZAŻÓŁĆ") << typed;
  }
  EXPECT_EQ(testing::StationNames(db_), (std::vector<std::string>{"ZAŻÓŁĆ"}));
}

TEST(WarningList, KeepsStationsAboveInformationWithoutRegardToCase) {
  TWarList list;
  list.Note("pc1", 3000);
  list.Note("PC1", 5000);
  list.Note("PC2", 5000);
  // The second note for pc1 adds no duplicate and the first spelling stays. A later note at 2000
  // takes the station off the list, while 3000 was enough to put it on.
  EXPECT_EQ(list.Names(), (std::vector<std::string>{"pc1", "PC2"}));
  list.Note("Pc1", 2000);
  EXPECT_FALSE(list.Contains("PC1"));
  EXPECT_TRUE(list.Contains("pc2"));
  list.Note("ŻÓŁW", 5000);
  EXPECT_TRUE(list.Contains("żółw"));
}

}  // namespace
}  // namespace vtx
