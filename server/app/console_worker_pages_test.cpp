#include "server/app/console_worker_pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "common/commands.h"
#include "platform/folder_test_support.h"
#include "server/app/console_station_edit.h"
#include "server/app/console_templates.h"
#include "server/catalog/catalog_test_support.h"

namespace vtx {
namespace {

using ::testing::HasSubstr;
using testing::TempFolder;

// The editor's two pages through a real catalog: read, changed, saved and read back.
class ConsoleWorkerPagesTest : public ::testing::Test {
 protected:
  ConsoleWorkerPagesTest() {
    nlohmann::json edit = NewStationView();
    edit["station"] = "BIURO1";
    edit["adding"] = true;
    SaveStationFromConsole(db_, peers_, edit);
  }

  nlohmann::json Loaded() {
    nlohmann::json view = StationEditView(db_, "BIURO1");
    view["loaded_tasks"] = {view["tasks"][0]["name"]};
    view["tasks"][0]["loaded_name"] = view["tasks"][0]["name"];
    return view;
  }

  nlohmann::json Save(const nlohmann::json& edit) {
    return SaveStationFromConsole(db_, peers_, edit);
  }

  TSettings Stored() {
    EXPECT_TRUE(db_.SelectStation("BIURO1"));
    return db_.LoadSettings();
  }

  TempFolder home_;
  TVTXDBAbstractionLayer db_{vtx::testing::TestEnvironment(vtx::testing::NewCatalog(home_))};
  TWorkerPeerList peers_;
};

TEST_F(ConsoleWorkerPagesTest, ChangedValuesAndCommandsAreStoredAndReadBack) {
  nlohmann::json edit = Loaded();
  EXPECT_EQ(edit["worker"]["level"], 4);
  EXPECT_EQ(edit["worker"]["frag_threshold_kb"], 20480);
  EXPECT_EQ(edit["commands"], nlohmann::json::array());
  edit["worker"].update({{"level", 9},
                         {"read_retry", 255},
                         {"frag_size_kb", 2006128},
                         {"backup_locked_can_delay", true},
                         {"time_sync", false},
                         {"speed_limit", 1500},
                         {"speed_limit_start", "07:30"},
                         {"speed_limit_stop", "16:45"},
                         {"speed_limit_except", slExceptWeekend}});
  edit["commands"] = {
      {{"when", cwBeforeBackup}, {"wait", true}, {"command", "echo"}, {"parameters", "a b"}},
      {{"when", cwOnStart}, {"wait", false}, {"command", " map "}, {"parameters", "X:=//s/u"}},
      {{"when", cwAfterBackup}, {"wait", false}, {"command", "CMD"}, {"parameters", ""}}};
  Save(edit);

  const TSettings s = Stored();
  EXPECT_EQ(s.Worker.LEVEL, 9);
  EXPECT_EQ(s.FRAGSIZE, 2006128 * 1024);
  EXPECT_TRUE(s.BACKUPLOCKEDCANDELAY);
  EXPECT_FALSE(s.TIMESYNC);
  EXPECT_EQ(s.SpeedLimit.SpeedLimit, 1500);
  EXPECT_EQ(s.SpeedLimit.SpeedLimitExceptCase, slExceptWeekend);
  // A mapping always waits and runs when a mapping is needed.
  EXPECT_EQ(DecodeCommandList(s.Worker.COMMANDS),
            (std::vector<std::string>{"BEFOREBACKUP TRUE echo \"a b\"", "AUTO TRUE map X:=//s/u",
                                      "AFTERBACKUP FALSE CMD "}));

  const nlohmann::json view = StationEditView(db_, "BIURO1");
  EXPECT_EQ(view["worker"], edit["worker"]);
  ASSERT_EQ(view["commands"].size(), 3u);
  EXPECT_EQ(view["commands"][1],
            (nlohmann::json{
                {"when", cwAuto}, {"wait", true}, {"command", "map"}, {"parameters", "X:=//s/u"}}));
  EXPECT_EQ(view["commands"][2]["parameters"], "");
  // "Przywróć domyślne" offers the editor's defaults, with the period as it is.
  EXPECT_EQ(view["worker_defaults"]["level"], 4);
  EXPECT_EQ(view["worker_defaults"]["speed_limit"], 0);
  EXPECT_EQ(view["worker_defaults"]["speed_limit_start"], "07:30");
}

// A save without the pages (an older page) leaves the values as they are; a line that cannot
// be read is kept as it was.
TEST_F(ConsoleWorkerPagesTest, WhatThePageDidNotSendOrCannotReadStays) {
  TSettings s = Stored();
  s.Worker.READRETRY = 7;
  s.Worker.COMMANDS = EncodeCommandList({"ONSTART TRUE echo 1", "TRUE TRUE zepsute"});
  db_.SaveSettings(s);
  nlohmann::json edit = Loaded();
  EXPECT_EQ(edit["commands"][1]["raw"], "TRUE TRUE zepsute");
  EXPECT_THAT(edit["commands"][1]["error"].get<std::string>(), HasSubstr("TRUE"));
  Save(edit);
  const std::vector<std::string> lines{"ONSTART TRUE echo 1", "TRUE TRUE zepsute"};
  EXPECT_EQ(DecodeCommandList(Stored().Worker.COMMANDS), lines);
  edit.erase("worker");
  edit.erase("commands");
  Save(edit);
  EXPECT_EQ(Stored().Worker.READRETRY, 7);
  EXPECT_EQ(DecodeCommandList(Stored().Worker.COMMANDS), lines);
}

TEST_F(ConsoleWorkerPagesTest, ValuesOutOfRangeAreRefusedAndNothingIsStored) {
  const TSettings before = Stored();
  const struct {
    const char* field;
    nlohmann::json value;
    const char* says;
  } cases[] = {
      {"level", 10, "\"Stopień kompresji\" musi się mieścić w zakresie od 0 do 9"},
      {"priority", -1, "od 0 do 6"},
      {"read_retry", 256, "od 0 do 255"},
      {"read_retry_delay", 65536, "od 0 do 65535"},
      {"cache_size", 1073741825, "od 0 do 1073741824"},
      {"resend_interval", 16777217, "od 0 do 16777216"},
      {"frag_threshold_kb", 99, "od 100 do 2096128"},
      {"frag_size_kb", 2006129, "od 100 do 2006128"},
      {"speed_limit", 49, "od 50 do 1000000 (0 = bez ograniczenia)"},
      {"speed_limit", 1000001, "od 50 do 1000000"},
      {"speed_limit_start", "24:00", "Niepoprawna godzina \"Ograniczenie od\": 24:00"},
      {"speed_limit_except", 3, "\"Z wyjątkiem\" musi się mieścić w zakresie od 0 do 2"},
      {"level", "4", "\"Stopień kompresji\" musi być liczbą całkowitą"},
      {"time_sync", 1, "Niepoprawna wartość pola time_sync"},
  };
  for (const auto& c : cases) {
    nlohmann::json edit = Loaded();
    edit["worker"][c.field] = c.value;
    try {
      Save(edit);
      ADD_FAILURE() << c.field << " = " << c.value << " was taken";
    } catch (const EVTXBase& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.says)) << c.field;
    }
  }
  nlohmann::json edit = Loaded();
  edit["worker"].erase("level");
  EXPECT_THROW(Save(edit), EVTXBase);
  EXPECT_EQ(Stored(), before);
}

TEST_F(ConsoleWorkerPagesTest, CommandsThatCannotBeStoredAreRefusedNeverCut) {
  const TSettings before = Stored();
  const struct {
    nlohmann::json command;
    const char* says;
  } cases[] = {
      {{{"when", 0}, {"wait", true}, {"command", "  "}, {"parameters", "x"}},
       "Polecenie nr 1: Nie można zakodować polecenia. Brak nazwy polecenia."},
      {{{"when", 3}, {"wait", true}, {"command", "echo"}},
       "Polecenie nr 1: Nie można zakodować polecenia. Nieznana wartość parametru Kiedy: 3"},
      {{{"when", 0}, {"wait", "tak"}, {"command", "echo"}}, "Polecenie nr 1: Niepoprawny opis"},
  };
  for (const auto& c : cases) {
    nlohmann::json edit = Loaded();
    edit["commands"] = {c.command};
    try {
      Save(edit);
      ADD_FAILURE() << c.command << " was taken";
    } catch (const EVTXBase& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.says));
    }
  }
  // Lines that fit the block one by one but not together.
  nlohmann::json edit = Loaded();
  edit["commands"] = nlohmann::json::array();
  for (int i = 0; i < 20; ++i)
    edit["commands"].push_back({{"when", 0},
                                {"wait", false},
                                {"command", "echo"},
                                {"parameters", std::string(900, 'a' + i % 26)}});
  try {
    Save(edit);
    ADD_FAILURE() << "a list longer than the block was taken";
  } catch (const EVTXBase& e) {
    EXPECT_THAT(e.what(), HasSubstr("Lista poleceń zdalnych jest zbyt długa"));
  }
  EXPECT_EQ(Stored(), before);
}

// A template made in the editor holds the pages as the editor shows them, and a station that
// loads it gets them with the save.
TEST_F(ConsoleWorkerPagesTest, ATemplateCarriesThePagesAsTheEditorShowsThem) {
  nlohmann::json edit = Loaded();
  edit["worker"]["priority"] = 6;
  edit["commands"] = {
      {{"when", cwOnStart}, {"wait", false}, {"command", "echo"}, {"parameters", ""}}};
  SaveTemplatesFromConsole(db_, {{"add", {"wzór"}}, {"edit", edit}, {"source", "BIURO1"}});
  EXPECT_EQ(Stored().Worker.PRIORITY, 2);  // the station itself is not saved
  const nlohmann::json pattern = TemplateEditView(db_, "WZÓR");
  EXPECT_EQ(pattern["worker"]["priority"], 6);
  EXPECT_EQ(pattern["commands"], edit["commands"]);

  nlohmann::json loaded = Loaded();
  loaded["from_template"] = "WZÓR";
  loaded["worker"] = pattern["worker"];
  loaded["commands"] = pattern["commands"];
  Save(loaded);
  EXPECT_EQ(Stored().Worker.PRIORITY, 6);
  EXPECT_EQ(DecodeCommandList(Stored().Worker.COMMANDS),
            std::vector<std::string>{"ONSTART FALSE echo "});
}

}  // namespace
}  // namespace vtx
