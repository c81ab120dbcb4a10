#include "server/app/console_views.h"

#include <gtest/gtest.h>

#include <algorithm>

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

// The export reads past the pages the view reads in, keeps the filter, and keeps every value
// on its own line and field: a formula stays text for a spreadsheet.
TEST_F(ConsoleViewsTest, TheExportHoldsEveryFilteredEntryOnItsOwnLine) {
  TVTXDataBase& log = db_.Database();
  for (int i = 0; i < 1200; ++i) log.Log("BIURO1", 2000, "Wpis " + std::to_string(i), "A", 0, 1000);
  log.Log("BIURO1", 3000, "=HYPERLINK(\"x\")\tz \"cudzysłowem\"\nw dwóch liniach", "A");
  log.Log("BIURO2", 3000, "inna stacja", "");

  const std::string text = LogExport(log, Filter("BIURO1"), LogExportFormat::kText);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 1200 + 1);
  EXPECT_NE(text.find("\tWpis 1199\n"), std::string::npos);
  EXPECT_NE(text.find("=HYPERLINK(\"x\") z \"cudzysłowem\" w dwóch liniach\n"), std::string::npos);
  EXPECT_EQ(text.find("inna stacja"), std::string::npos);

  const std::string csv = LogExport(log, Filter("BIURO1", 3000), LogExportFormat::kCsv);
  EXPECT_TRUE(csv.starts_with("\xEF\xBB\xBF\"Czas\";\"Poziom\""));
  EXPECT_NE(csv.find(";\"Ostrzeżenie\";\"BIURO1\";\"A\";"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\"'=HYPERLINK(\"\"x\"\")\tz \"\"cudzysłowem\"\"\nw dwóch liniach\"\r\n"),
            std::string::npos)
      << csv;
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
