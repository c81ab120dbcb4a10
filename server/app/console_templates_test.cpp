#include "server/app/console_templates.h"

#include <gtest/gtest.h>

#include "platform/folder_test_support.h"
#include "server/app/console_station_edit.h"
#include "server/catalog/catalog_test_support.h"
#include "server/net/worker_peer.h"

namespace vtx {
namespace {

using testing::TempFolder;

class ConsoleTemplatesTest : public ::testing::Test {
 protected:
  ConsoleTemplatesTest() {
    nlohmann::json edit = NewStationView();
    edit["station"] = "biuro1";
    edit["adding"] = true;
    edit["description"] = "Biuro <b>1</b>";
    edit["tasks"][0].update({{"name", "CODZIENNA"}, {"schedule_type", stDaily}, {"time", "21:30"}});
    SaveStationFromConsole(db_, peers_, edit);
  }

  nlohmann::json Row(const std::string& name) {
    const nlohmann::json view = TemplatesView(db_);
    for (const nlohmann::json& row : view["rows"])
      if (row["name"] == name) return row;
    return nullptr;
  }

  TempFolder home_;
  TVTXDBAbstractionLayer db_{vtx::testing::TestEnvironment(vtx::testing::NewCatalog(home_))};
  TWorkerPeerList peers_;
};

// "OK" of "Szablony": a new template holds the editor's settings and is read back for
// "Załaduj"; a taken name refuses the whole list of marks, deletions included.
TEST_F(ConsoleTemplatesTest, MarksAreAppliedTogetherOrNotAtAll) {
  const nlohmann::json edit = StationEditView(db_, "BIURO1");
  const nlohmann::json saved = SaveTemplatesFromConsole(
      db_, {{"add", {"wzór biura"}}, {"edit", edit}, {"source", "BIURO1"}});
  EXPECT_EQ(saved["saved"], nlohmann::json({"WZÓRBIURA"}));
  const nlohmann::json row = Row("WZÓRBIURA");
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["description"], "Biuro <b>1</b>");
  EXPECT_EQ(row["tasks"], 1);
  const nlohmann::json view = TemplateEditView(db_, "WZÓRBIURA");
  EXPECT_EQ(view["tasks"][0]["name"], "CODZIENNA");
  EXPECT_EQ(view["tasks"][0]["time"], "21:30");

  EXPECT_THROW(SaveTemplatesFromConsole(
                   db_, {{"delete", {"WZÓRBIURA"}}, {"add", {"nowy", "system"}}, {"edit", edit}}),
               EVTXBase);
  EXPECT_TRUE(Row("WZÓRBIURA").is_object());
  EXPECT_TRUE(Row("NOWY").is_null());

  SaveTemplatesFromConsole(db_, {{"delete", {"WZÓRBIURA"}}});
  EXPECT_TRUE(Row("WZÓRBIURA").is_null());
  EXPECT_THROW(TemplateEditView(db_, "WZÓRBIURA"), EVTXBase);
}

}  // namespace
}  // namespace vtx
