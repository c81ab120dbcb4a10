#include "server/app/console_views.h"

#include <gtest/gtest.h>

#include "platform/folder_test_support.h"
#include "server/catalog/catalog_admin.h"
#include "server/catalog/catalog_test_support.h"
#include "server/catalog/catalog_views.h"

namespace vtx {
namespace {

using testing::TempFolder;

std::vector<std::string> Texts(const nlohmann::json& page) {
  std::vector<std::string> texts;
  for (const auto& row : page["rows"]) texts.push_back(row["text"]);
  return texts;
}

LogFilter Filter(std::string station, int32_t level = 0, std::string text = {},
                 std::string task = {}, int32_t group = -1) {
  LogFilter filter;
  filter.station = std::move(station);
  filter.level = level;
  filter.text = std::move(text);
  filter.task = std::move(task);
  filter.group = group;
  return filter;
}

TaskDeclaration OnDemandTask(std::string name, std::string folder) {
  TaskDeclaration task;
  task.task_name = std::move(name);
  task.includes = {std::move(folder)};
  return task;
}

class ConsoleViewsTest : public ::testing::Test {
 protected:
  TempFolder home_;
  CatalogEnvironment env_ = vtx::testing::TestEnvironment(vtx::testing::NewCatalog(home_));
  TVTXDBAbstractionLayer db_{env_};
};

TEST_F(ConsoleViewsTest, TheLogFiltersChooseByStationLevelAndText) {
  TVTXDataBase& log = db_.Database();
  log.Log("BIURO1", 2000, "Wykonywanie zadania...", "CODZIENNA", 0, 1000);
  log.Log("biuro2", 3000, "Odmowa dostępu do pliku <script>alert(1)</script>", "CODZIENNA");
  log.Log("BIURO2", 5000, "Brak pamięci", "");
  log.Log("*SERWER*", 3000, "ODMOWA DOSTĘPU", "");
  struct Case {
    const char* name;
    LogFilter filter;
    std::vector<std::string> texts;  // newest first
  } cases[] = {
      {"a station without regard to case",
       Filter("Biuro2"),
       {"Brak pamięci", "Odmowa dostępu do pliku <script>alert(1)</script>"}},
      {"a level",
       Filter("", 3000),
       {"ODMOWA DOSTĘPU", "Odmowa dostępu do pliku <script>alert(1)</script>"}},
      {"a part of the text without regard to case",
       Filter("", 0, "odmowa dostępu"),
       {"ODMOWA DOSTĘPU", "Odmowa dostępu do pliku <script>alert(1)</script>"}},
      {"all three",
       Filter("BIURO2", 3000, "<script>"),
       {"Odmowa dostępu do pliku <script>alert(1)</script>"}},
      {"a task without regard to case",
       Filter("", 0, "", "codzienna"),
       {"Odmowa dostępu do pliku <script>alert(1)</script>", "Wykonywanie zadania..."}},
      {"a group of kinds (\"Archiwizacja\")", Filter("", 0, "", "", 1), {"Wykonywanie zadania..."}},
      {"nothing that matches", Filter("BIURO1", 5000), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Texts(LogPage(log, c.filter)), c.texts) << c.name;
}

TEST_F(ConsoleViewsTest, ALongLogComesInPagesThatMeetWithoutGapOrOverlap) {
  TVTXDataBase& log = db_.Database();
  const int total = kLogPageRows * 2 + 7;
  for (int i = 0; i < total; ++i) log.Log("BIURO1", 2000, "wpis " + std::to_string(i), "");
  std::vector<std::string> seen;
  LogFilter filter = Filter("BIURO1");
  for (int pages = 0; pages < 10; ++pages) {
    nlohmann::json page = LogPage(log, filter);
    for (const std::string& text : Texts(page)) seen.push_back(text);
    if (!page.contains("more")) break;
    filter.before = LogKey{page["more"]["time"].get<double>(), page["more"]["id"].get<int64_t>()};
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) EXPECT_EQ(seen[i], "wpis " + std::to_string(total - 1 - i));
}

TEST_F(ConsoleViewsTest, StationsComeWithTheirTasksAndWithoutTemplates) {
  CatalogAdmin admin(env_);
  admin.DeclareStationTask("BIURO1", OnDemandTask("CODZIENNA", "/home"));
  admin.DeclareStationTask("BIURO1", OnDemandTask("TYGODNIOWA", "/etc"));
  TWorkerPeerList peers;
  TWarList warnings;
  warnings.Add("BIURO1");
  nlohmann::json view = StationsView(db_, peers, warnings)["stations"];
  ASSERT_EQ(view.size(), 1u) << view.dump();
  EXPECT_EQ(view[0]["station"], "BIURO1");
  EXPECT_EQ(view[0]["caption"], "Brak połączenia");
  EXPECT_EQ(view[0]["status"], kWarningMark);
  ASSERT_EQ(view[0]["tasks"].size(), 2u);
  EXPECT_EQ(view[0]["tasks"][0]["task"], "CODZIENNA");
  EXPECT_EQ(view[0]["tasks"][0]["delta_text"], "---");
  EXPECT_EQ(view[0]["tasks"][0]["next_term"], "---");
  EXPECT_EQ(view[0]["tasks"][0]["schedule"], "Na żądanie");
}

}  // namespace
}  // namespace vtx
