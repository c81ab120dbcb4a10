#include "server/app/console_station_edit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/archive/archive_store.h"
#include "common/packets/packet_kinds.h"
#include "platform/folder_test_support.h"
#include "server/catalog/catalog_test_support.h"
#include "server/model/station_settings.h"
#include "server/net/net_test_support.h"

namespace vtx {
namespace {

using testing::TempFolder;

// The editor's requests on a real catalog whose store holds archive files.
class ConsoleStationEditTest : public ::testing::Test {
 protected:
  nlohmann::json Save(nlohmann::json body) { return SaveStationFromConsole(db_, peers_, body); }

  nlohmann::json AddedStation() {
    nlohmann::json edit = NewStationView();
    edit["station"] = "biuro1";
    edit["adding"] = true;
    edit["tasks"][0].update({{"name", "CODZIENNA"},
                             {"schedule_type", stWeekdays},
                             {"schedule_data", 1 | 16},
                             {"time", "21:30"},
                             {"include_list", {"/home"}}});
    return edit;
  }

  // The view as the editor reads it, ready to be sent back.
  nlohmann::json Loaded() {
    nlohmann::json view = StationEditView(db_, "BIURO1");
    view["loaded_tasks"] = nlohmann::json::array();
    for (nlohmann::json& t : view["tasks"]) {
      t["loaded_name"] = t["name"];
      view["loaded_tasks"].push_back(t["name"]);
    }
    return view;
  }

  std::string StationFolder() { return StoreFolder(db_) + "/BIURO1.VTF"; }

  void PutArchive(const std::string& task, int second) {
    std::filesystem::create_directories(StationFolder());
    std::ofstream(MakeArchiveName(StationFolder(), task, EncodeDateTime(2024, 3, 1, 8, 0, second)))
        << "PK";
  }

  TempFolder home_;
  TVTXDBAbstractionLayer db_{vtx::testing::TestEnvironment(vtx::testing::NewCatalog(home_))};
  TWorkerPeerList peers_;
};

TEST_F(ConsoleStationEditTest, ANewStationIsReadBackAsSaved) {
  const nlohmann::json saved = Save(AddedStation());
  EXPECT_EQ(saved["station"], "BIURO1");
  EXPECT_FALSE(saved["sent"]);  // no worker connected
  const nlohmann::json view = StationEditView(db_, "BIURO1");
  ASSERT_EQ(view["tasks"].size(), 1u);
  EXPECT_EQ(view["tasks"][0]["name"], "CODZIENNA");
  EXPECT_EQ(view["tasks"][0]["time"], "21:30");
  EXPECT_EQ(view["tasks"][0]["schedule_data"], 1 | 16);
  EXPECT_EQ(view["tasks"][0]["archives"], 0);
}

TEST_F(ConsoleStationEditTest, RenamingMovesOnlyThatTasksArchivesWhenAsked) {
  Save(AddedStation());
  PutArchive("CODZIENNA", 1);
  PutArchive("CODZIENNA", 2);
  PutArchive("INNE", 3);
  nlohmann::json edit = Loaded();
  EXPECT_EQ(edit["tasks"][0]["archives"], 2);
  edit["tasks"][0]["name"] = "DZIENNA";
  edit["rename_archives"] = true;
  EXPECT_EQ(Save(edit)["problems"], nlohmann::json::array());

  std::vector<std::string> renamed, other, old;
  ListArchives(StationFolder(), ArchiveMask("DZIENNA"), &renamed, false);
  ListArchives(StationFolder(), ArchiveMask("INNE"), &other, false);
  ListArchives(StationFolder(), ArchiveMask("CODZIENNA"), &old, false);
  EXPECT_EQ(renamed.size(), 2u);
  EXPECT_EQ(other.size(), 1u);
  EXPECT_TRUE(old.empty());

  // Answered "Nie": the files keep their names.
  edit = Loaded();
  edit["tasks"][0]["name"] = "NOCNA";
  Save(edit);
  renamed.clear();
  ListArchives(StationFolder(), ArchiveMask("DZIENNA"), &renamed, false);
  EXPECT_EQ(renamed.size(), 2u);
}

TEST_F(ConsoleStationEditTest, BadEditsAreRefusedWithTheirReason) {
  Save(AddedStation());
  struct Case {
    const char* field;
    nlohmann::json value;
  } cases[] = {
      {"time", "25:00"},
      {"schedule_type", 7},
      {"crypto_type", 9},
      {"crypto_type", ctRijndael},  // no archive password is set
      {"folder", "względny/folder"},
      {"name", "ZŁA NAZWA!"},
      {"rotation", 1000},
      {"periodically_full", 1},
      {"repacking", 2},
      {"date", "2030-13-01"},
      {"period_anchor", "8"},  // a weekday 1 … 7
  };
  for (const Case& c : cases) {
    nlohmann::json edit = Loaded();
    edit["tasks"][0][c.field] = c.value;
    EXPECT_THROW(Save(edit), EVTXBase) << c.field;
  }
  EXPECT_EQ(StationEditView(db_, "BIURO1")["tasks"][0]["name"], "CODZIENNA");
}

TEST_F(ConsoleStationEditTest, TasksAndStationsAreDeletedButNeverTheDefaultTask) {
  nlohmann::json edit = AddedStation();
  edit["tasks"].push_back(edit["tasks"][0]);
  edit["tasks"][1]["name"] = "DRUGIE";
  Save(edit);
  const nlohmann::json answer = DeleteTasksFromConsole(
      db_, peers_, {{"selection", {"BIURO1=CODZIENNA", "BIURO1=DRUGIE", "BRAK=X"}}});
  EXPECT_EQ(answer["problems"].size(), 2u) << answer.dump();
  ASSERT_EQ(StationEditView(db_, "BIURO1")["tasks"].size(), 1u);

  DeleteStationsFromConsole(db_, peers_, {{"stations", {"BIURO1"}}});
  EXPECT_THROW(StationEditView(db_, "BIURO1"), EVTXBase);
}

// The connected worker gets the saved station's block at once; while it backs up, a save that
// would move its archives is refused before anything is written or sent.
TEST_F(ConsoleStationEditTest, TheConnectedWorkerGetsTheSavedSettings) {
  Save(AddedStation());
  vtx::testing::FakeCatalogStore store;
  auto connection = std::make_shared<vtx::testing::RecordingConnection>();
  auto peer = TWorkerPeer::Create(peers_, {"10.0.0.7", "1.2.3.4", "BIURO1"}, connection,
                                  vtx::testing::FakeCatalogs(store));
  peer->SetState(psIdle);
  nlohmann::json edit = Loaded();
  edit["tasks"][0]["back_on_shutdown"] = bsAlways;
  EXPECT_TRUE(Save(edit)["sent"]);
  ASSERT_TRUE(db_.SelectStation("BIURO1"));
  const TWorkerSettings block = WorkerBlockOf(db_.LoadSettings());
  EXPECT_EQ(block.BACKUPONSHUTDOWN, 1);
  const TKtPacket sent = BuildSettings(block);
  EXPECT_EQ(connection->written(), std::vector<uint8_t>(sent.Bytes().begin(), sent.Bytes().end()));

  peer->SetState(psPreparing);
  edit = Loaded();
  edit["tasks"][0]["name"] = "DZIENNA";
  edit["rename_archives"] = true;
  EXPECT_THROW(Save(edit), EVTXBase);
  EXPECT_EQ(StationEditView(db_, "BIURO1")["tasks"][0]["name"], "CODZIENNA");
  EXPECT_EQ(connection->written().size(), sent.Bytes().size());
}

// "Modyfikuj" for BIURO1 and BIURO2 (connected) and a station that is not there: the edited
// task list reaches BIURO2 and its worker, the missing one is reported, and the change is
// refused as a whole while nothing is chosen to be copied.
TEST_F(ConsoleStationEditTest, AGroupChangeReachesEveryStationThatCanTakeIt) {
  Save(AddedStation());
  nlohmann::json second = AddedStation();
  second["station"] = "BIURO2";
  second["tasks"][0]["name"] = "PODSTAWOWE";
  Save(second);
  vtx::testing::FakeCatalogStore store;
  auto connection = std::make_shared<vtx::testing::RecordingConnection>();
  auto peer = TWorkerPeer::Create(peers_, {"10.0.0.8", "1.2.3.4", "BIURO2"}, connection,
                                  vtx::testing::FakeCatalogs(store));
  peer->SetState(psIdle);

  nlohmann::json edit = Loaded();
  edit["tasks"][0]["include_list"] = {"/srv"};
  const nlohmann::json member2 = StationEditView(db_, "BIURO2");
  nlohmann::json body = {{"edit", edit},
                         {"parts", {{"tasks", true}}},
                         {"members",
                          {{{"station", "BIURO2"},
                            {"loaded_tasks", {"PODSTAWOWE"}},
                            {"stamps", {{"PODSTAWOWE", member2["tasks"][0]["stamp"]}}}},
                           {{"station", "ZNIKNIETA"}, {"loaded_tasks", nlohmann::json::array()}}}}};
  const nlohmann::json answer = SaveGroupFromConsole(db_, peers_, body);
  ASSERT_EQ(answer["failures"].size(), 1u);
  EXPECT_TRUE(answer["failures"][0].get<std::string>().starts_with(
      "Nie można zmienić ustawień komputera ZNIKNIETA\n\r"));
  const nlohmann::json view = StationEditView(db_, "BIURO2");
  ASSERT_EQ(view["tasks"].size(), 1u);
  EXPECT_EQ(view["tasks"][0]["name"], "CODZIENNA");
  EXPECT_EQ(view["tasks"][0]["includes"], "/srv");
  ASSERT_TRUE(db_.SelectStation("BIURO2"));
  const TKtPacket sent = BuildSettings(WorkerBlockOf(db_.LoadSettings()));
  EXPECT_EQ(connection->written(), std::vector<uint8_t>(sent.Bytes().begin(), sent.Bytes().end()));

  body["edit"] = Loaded();
  body["edit"]["tasks"][0]["include_list"] = {"/opt"};
  body["parts"] = nlohmann::json::object();
  EXPECT_THROW(SaveGroupFromConsole(db_, peers_, body), EVTXBase);
  EXPECT_EQ(StationEditView(db_, "BIURO1")["tasks"][0]["includes"], "/srv");
}

// The term as the editor shows and sends it: the day, the time and the exact-time flag make
// NextTerm; an edit that leaves them as read keeps the stored term to the millisecond.
TEST_F(ConsoleStationEditTest, TheEditedDayTimeAndFlagAreTheNextTerm) {
  nlohmann::json added = AddedStation();
  added["tasks"][0].update({{"date", "2030-06-03"}, {"time", "21:30"}, {"exact", true}});
  Save(added);
  ASSERT_TRUE(db_.SelectStation("BIURO1"));
  TTask stored = db_.LoadSettings().Tasks[0];
  EXPECT_EQ(stored.NextTerm, EncodeDateTime(2030, 6, 3, 21, 30, 0, 1));
  nlohmann::json view = Loaded();
  EXPECT_EQ(view["tasks"][0]["date"], "2030-06-03");
  EXPECT_EQ(view["tasks"][0]["exact"], true);
  EXPECT_EQ(view["tasks"][0]["scheduled"], true);

  // Seconds in the stored term stay when nothing of the term was changed, and so do the
  // replication choices, which the editor does not show.
  stored.NextTerm = EncodeDateTime(2030, 6, 3, 21, 30, 17, 1);
  stored.RepRemote = 1;
  stored.RepTape = 2;
  TSettings settings = db_.LoadSettings();
  settings.Tasks[0] = stored;
  db_.SaveSettings(settings);
  view = Loaded();
  view["tasks"][0]["comment"] = "bez zmiany terminu";
  Save(view);
  ASSERT_TRUE(db_.SelectStation("BIURO1"));
  const TTask kept = db_.LoadSettings().Tasks[0];
  EXPECT_EQ(kept.NextTerm, stored.NextTerm);
  EXPECT_EQ(std::vector({kept.RepRemote, kept.RepDisc, kept.RepTape}), std::vector({1, 0, 2}));

  view = Loaded();
  view["tasks"][0].update({{"date", "2030-06-04"}, {"exact", false}});
  Save(view);
  ASSERT_TRUE(db_.SelectStation("BIURO1"));
  EXPECT_EQ(db_.LoadSettings().Tasks[0].NextTerm, EncodeDateTime(2030, 6, 4, 21, 30));
  view = Loaded();
  view["tasks"][0]["date"] = "2030-02-30";
  EXPECT_THROW(Save(view), EVTXBase);

  // A day before any backup could run (a template's task, say) is not taken: the task gets the
  // first term after now instead of being due at once.
  view = Loaded();
  view["tasks"][0]["date"] = "1977-05-21";
  Save(view);
  ASSERT_TRUE(db_.SelectStation("BIURO1"));
  EXPECT_GT(db_.LoadSettings().Tasks[0].NextTerm, db_.CurrentTime());
}

// The list boxes' entries travel as lists; blanks, commas and quotes survive the comma text.
TEST_F(ConsoleStationEditTest, RangeListsComeBackEntryByEntry) {
  const std::vector<std::string> includes = {"/home/jan/Moje dokumenty/*.doc", "/srv/a,b", "*.txt",
                                             "/x/\"cytat\""};
  nlohmann::json added = AddedStation();
  added["tasks"][0]["include_list"] = includes;
  added["tasks"][0]["exclude_list"] = {"*.tmp", "*/Temp/*"};
  Save(added);
  const nlohmann::json view = StationEditView(db_, "BIURO1");
  EXPECT_EQ(view["tasks"][0]["include_list"], includes);
  EXPECT_EQ(view["tasks"][0]["excludes"], "*.tmp,*/Temp/*");
}

// "Wybrane zadania" for NOCNA of BIURO1 and the default task of BIURO2: each takes the edited
// settings under its own name, default flag and identity; BIURO1's other task stays; a station
// whose task ran since it was read is reported and keeps its settings, and so is one that is
// gone.
TEST_F(ConsoleStationEditTest, ChosenTasksTakeTheEditedTaskKeepingWhoTheyAre) {
  nlohmann::json first = AddedStation();
  first["tasks"].push_back(first["tasks"][0]);
  first["tasks"][1]["name"] = "NOCNA";
  Save(first);
  nlohmann::json second = AddedStation();
  second["station"] = "BIURO2";
  second["tasks"][0]["name"] = "PODSTAWOWE";
  Save(second);
  nlohmann::json third = AddedStation();
  third["station"] = "BIURO3";
  Save(third);
  ASSERT_TRUE(db_.SelectStation("BIURO2"));
  const TTask before2 = db_.LoadSettings().Tasks[0];

  const nlohmann::json view1 = StationEditView(db_, "BIURO1");
  const nlohmann::json view2 = StationEditView(db_, "BIURO2");
  const nlohmann::json view3 = StationEditView(db_, "BIURO3");
  nlohmann::json task = view1["tasks"][1];
  task.update({{"include_list", {"/srv"}}, {"rotation", 3}, {"comment", "wspólne"}});
  // BIURO3's task runs after the editor read it.
  ASSERT_TRUE(db_.SelectStation("BIURO3"));
  TSettings ran = db_.LoadSettings();
  ran.Tasks[0].DiffCount = 4;
  db_.SaveSettings(ran);
  const nlohmann::json body = {
      {"task", task},
      {"pairs",
       {{{"station", "BIURO1"}, {"task", "NOCNA"}, {"stamp", view1["tasks"][1]["stamp"]}},
        {{"station", "biuro2"}, {"task", "PODSTAWOWE"}, {"stamp", view2["tasks"][0]["stamp"]}},
        {{"station", "BIURO3"}, {"task", "CODZIENNA"}, {"stamp", view3["tasks"][0]["stamp"]}},
        {{"station", "ZNIKNIETA"}, {"task", "X"}, {"stamp", ""}}}}};
  const nlohmann::json answer = SaveSelectedTasksFromConsole(db_, peers_, body);

  ASSERT_EQ(answer["failures"].size(), 2u);
  EXPECT_TRUE(answer["failures"][0].get<std::string>().starts_with(
      "Nie można zmienić ustawień komputera BIURO3\n\r"));
  EXPECT_TRUE(answer["failures"][1].get<std::string>().starts_with(
      "Nie można zmienić ustawień komputera ZNIKNIETA\n\r"));
  const nlohmann::json after1 = StationEditView(db_, "BIURO1");
  EXPECT_EQ(after1["tasks"][0]["include_list"], nlohmann::json({"/home"}));
  EXPECT_EQ(after1["tasks"][1]["include_list"], nlohmann::json({"/srv"}));
  EXPECT_EQ(after1["tasks"][1]["rotation"], 3);
  ASSERT_TRUE(db_.SelectStation("BIURO2"));
  const TTask after2 = db_.LoadSettings().Tasks[0];
  EXPECT_EQ(after2.TaskName, "PODSTAWOWE");
  EXPECT_TRUE(after2.TaskDefault);
  EXPECT_EQ(after2.LastTerm, before2.LastTerm);
  EXPECT_EQ(after2.RangeIncluds, "/srv");
  EXPECT_EQ(after2.Comment, "wspólne");
  EXPECT_EQ(StationEditView(db_, "BIURO3")["tasks"][0]["include_list"], nlohmann::json({"/home"}));
}

// A station left without tasks opens with the default task, which its save then stores.
TEST_F(ConsoleStationEditTest, AStationWithoutTasksIsEditedWithTheDefaultTask) {
  Save(AddedStation());
  ASSERT_TRUE(db_.SelectStation("BIURO1"));
  db_.ReplaceTasks({});
  nlohmann::json view = StationEditView(db_, "BIURO1");
  ASSERT_EQ(view["tasks"].size(), 1u);
  EXPECT_EQ(view["tasks"][0]["name"], "PODSTAWOWE");
  EXPECT_EQ(view["tasks"][0]["fresh"], true);
  view["loaded_tasks"] = nlohmann::json::array();
  Save(view);
  EXPECT_EQ(StationEditView(db_, "BIURO1")["tasks"][0].value("fresh", false), false);
}

// "Wybrane zadania" with another archive folder, asked to move the archives: the chosen task's
// archives go to the station folder under the new folder, under the same names.
TEST_F(ConsoleStationEditTest, ChosenTasksArchivesMoveWithTheirNewFolderWhenAsked) {
  Save(AddedStation());
  PutArchive("CODZIENNA", 1);
  const nlohmann::json view = StationEditView(db_, "BIURO1");
  const std::string folder = home_.Path() + "/inne";
  nlohmann::json task = view["tasks"][0];
  task["folder"] = folder;
  const nlohmann::json body = {
      {"task", task},
      {"rename_archives", true},
      {"pairs", {{{"station", "BIURO1"}, {"task", "CODZIENNA"}, {"stamp", task["stamp"]}}}}};
  const nlohmann::json answer = SaveSelectedTasksFromConsole(db_, peers_, body);
  EXPECT_EQ(answer["failures"], nlohmann::json::array());
  EXPECT_EQ(answer["problems"], nlohmann::json::array());
  std::vector<std::string> moved, left;
  ListArchives(folder + "/BIURO1.VTF", ArchiveMask("CODZIENNA"), &moved, false);
  ListArchives(StationFolder(), ArchiveMask("CODZIENNA"), &left, false);
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(StationEditView(db_, "BIURO1")["tasks"][0]["folder"], folder);
}

}  // namespace
}  // namespace vtx
