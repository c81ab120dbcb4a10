#include "server/app/console_log_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

#include "platform/folder_test_support.h"
#include "server/catalog/catalog_test_support.h"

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

LogFilter EventFilter(int choice) {
  LogFilter filter;
  filter.event = choice;
  return filter;
}

LogFilter Conditions(std::vector<LogCondition> conditions) {
  LogFilter filter;
  filter.conditions = std::move(conditions);
  return filter;
}

std::optional<LogFilter> FromParams(std::map<std::string, std::string> params) {
  return LogFilterOf([&](const std::string& name) -> std::optional<std::string> {
    auto found = params.find(name);
    if (found == params.end()) return std::nullopt;
    return found->second;
  });
}

// Runs a program with `input` on its standard input; its standard output.
std::string RunWithInput(const std::string& command, const std::string& input,
                         const std::string& folder) {
  const std::string path = folder + "/input";
  std::ofstream(path, std::ios::binary) << input;
  std::string output;
  FILE* pipe = ::popen((command + " < '" + path + "'").c_str(), "r");
  if (!pipe) return {};
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

std::string ManyConditions(int count) {
  std::string list;
  for (int i = 0; i < count; ++i)
    list += std::string(i ? "," : "") + R"({"column":"text","include":false,"value":"x"})";
  return list;
}

class ConsoleLogViewTest : public ::testing::Test {
 protected:
  TempFolder home_;
  TDateTime clock_ = EncodeDateTime(2027, 1, 6, 12, 0);
  CatalogEnvironment env_ = [this] {
    CatalogEnvironment env = vtx::testing::TestEnvironment(vtx::testing::NewCatalog(home_));
    env.now = [this] { return clock_; };
    return env;
  }();
  TVTXDBAbstractionLayer db_{env_};
  TVTXDataBase& log_ = db_.Database();
};

TEST_F(ConsoleLogViewTest, TheFilterBarChoosesByStationLevelTaskKindAndText) {
  log_.Log("BIURO1", 2000, "Wykonywanie zadania...", "CODZIENNA", 0, 1150);
  log_.Log("biuro2", 3000, "Odmowa dostępu do pliku <script>alert(1)</script>", "CODZIENNA");
  log_.Log("BIURO2", 5000, "Brak pamięci", "");
  log_.Log("*SERWER*", 3000, "ODMOWA DOSTĘPU", "");
  log_.Log("BIURO1", 3000, "100% zajęte_", "");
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
       {"100% zajęte_", "ODMOWA DOSTĘPU", "Odmowa dostępu do pliku <script>alert(1)</script>"}},
      {"a part of the text without regard to case, Polish letters too",
       Filter("", 0, "odmowa dostępu"),
       {"ODMOWA DOSTĘPU", "Odmowa dostępu do pliku <script>alert(1)</script>"}},
      {"a text's wildcard characters are only characters", Filter("", 0, "0%"), {"100% zajęte_"}},
      {"all three",
       Filter("BIURO2", 3000, "<script>"),
       {"Odmowa dostępu do pliku <script>alert(1)</script>"}},
      {"a task without regard to case",
       Filter("", 0, "", "codzienna"),
       {"Odmowa dostępu do pliku <script>alert(1)</script>", "Wykonywanie zadania..."}},
      {"a group of kinds (\"Archiwizacja\")", Filter("", 0, "", "", 1), {"Wykonywanie zadania..."}},
      {"a station name that would be SQL is only a name", Filter("x' OR '1'='1"), {}},
      {"nothing that matches", Filter("BIURO1", 5000), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Texts(LogPage(log_, c.filter)), c.texts) << c.name;
}

TEST_F(ConsoleLogViewTest, EachEventChoiceKeepsTheEntriesItsConditionsDescribe) {
  const char* texts[] = {
      "Uruchomienie programu VTX Server 1.0",                             // 0
      "Zamknięcie programu.",                                             // 1
      "Wykonywanie zadania...",                                           // 2
      "Wykonywanie zadania... (powtórka)",                                // 3: not equal
      "Zadanie CODZIENNA. Zakończono: 5 plików",                          // 4
      "Brak pamięci przy pakowaniu",                                      // 5
      "Odmowa dostępu do pliku /etc/shadow",                              // 6
      "Access is denied.",                                                // 7
      "Przeprowadzenie archiwizacji nie było możliwe - brak połączenia",  // 8
      "Połączenie ze stacją",                                             // 9
  };
  for (const char* text : texts) log_.Log("BIURO1", 2000, text, "", 0, 0);
  auto Of = [&](std::vector<int> indexes) {
    std::vector<std::string> shown;
    std::sort(indexes.rbegin(), indexes.rend());  // newest first
    for (int i : indexes) shown.push_back(texts[i]);
    return shown;
  };
  struct Case {
    int choice;
    std::vector<int> kept;
  } cases[] = {
      {0, {0, 1}},  // two conditions joined with OR
      {1, {2, 4}},  // the equal text and the "Zakończono:" one
      {2, {5}},
      {3, {6, 7}},  // Polish or English
      {4, {0, 1, 2, 3, 4, 5, 6, 7, 9}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Texts(LogPage(log_, EventFilter(c.choice))), Of(c.kept)) << LogEventCaption(c.choice);
}

TEST_F(ConsoleLogViewTest, IncludeAndExcludeFromTheMenuAddTheCellValueToTheFilter) {
  log_.Log("BIURO1", 2000, "pierwszy", "A", 0, 1150);
  log_.Log("BIURO2", 3000, "drugi \"cytat\" 'x'", "B", 0, 3000);
  log_.Log("BIURO3", 5000, "trzeci", "", 0, 4000);
  using C = LogCondition;
  using Col = LogColumn;
  struct Case {
    const char* name;
    LogFilter filter;
    std::vector<std::string> texts;
  } cases[] = {
      {"include a station",
       Conditions({C{Col::kStation, true, "biuro2"}}),
       {"drugi \"cytat\" 'x'"}},
      {"include two stations: either",
       Conditions({C{Col::kStation, true, "BIURO1"}, C{Col::kStation, true, "BIURO3"}}),
       {"trzeci", "pierwszy"}},
      {"exclude a station",
       Conditions({C{Col::kStation, false, "BIURO2"}}),
       {"trzeci", "pierwszy"}},
      {"exclude two stations: neither",
       Conditions({C{Col::kStation, false, "BIURO2"}, C{Col::kStation, false, "BIURO3"}}),
       {"pierwszy"}},
      {"include a text with quotes",
       Conditions({C{Col::kText, true, "drugi \"cytat\" 'x'"}}),
       {"drugi \"cytat\" 'x'"}},
      {"exclude a level",
       Conditions({C{Col::kLevel, false, "5000"}}),
       {"drugi \"cytat\" 'x'", "pierwszy"}},
      {"include an empty task", Conditions({C{Col::kTask, true, ""}}), {"trzeci"}},
      {"include a kind's group", Conditions({C{Col::kGroup, true, "4"}}), {"trzeci"}},
      {"include one column, exclude another",
       Conditions({C{Col::kGroup, false, "1"}, C{Col::kLevel, true, "3000"}}),
       {"drugi \"cytat\" 'x'"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Texts(LogPage(log_, c.filter)), c.texts) << c.name;
}

TEST_F(ConsoleLogViewTest, TheTimeChoiceKeepsTheEntriesOfItsDays) {
  clock_ = EncodeDateTime(2027, 1, 4, 23, 59);  // last Monday
  log_.Log("BIURO1", 2000, "poniedziałek", "");
  clock_ = EncodeDateTime(2027, 1, 5, 0, 0);
  log_.Log("BIURO1", 2000, "wtorek", "");
  clock_ = EncodeDateTime(2026, 12, 31, 8, 0);
  log_.Log("BIURO1", 2000, "sylwester", "");
  clock_ = EncodeDateTime(2027, 1, 6, 12, 0);
  log_.Log("BIURO1", 2000, "dziś", "");
  struct Case {
    const char* range;
    std::vector<std::string> texts;
  } cases[] = {
      {"today", {"dziś"}},
      {"yesterday", {"wtorek"}},
      {"this_week", {"dziś", "wtorek", "poniedziałek"}},
      {"last_week", {"sylwester"}},
      {"last_month", {"sylwester"}},
      {"this_month", {"dziś", "wtorek", "poniedziałek"}},
  };
  for (const Case& c : cases) {
    std::optional<LogFilter> filter = FromParams({{"time", c.range}});
    ASSERT_TRUE(filter) << c.range;
    EXPECT_EQ(Texts(LogPage(log_, *filter)), c.texts) << c.range;
  }
}

TEST_F(ConsoleLogViewTest, ARequestsFilterIsReadOrRefusedWhole) {
  std::optional<LogFilter> filter =
      FromParams({{"station", "BIURO1"},
                  {"event", "3"},
                  {"time", "last_7_days"},
                  {"cond", R"([{"column":"text","include":false,"value":"a\"b"}])"},
                  {"before_time", "46300.5"},
                  {"before_id", "7"}});
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->event, 3);
  EXPECT_EQ(filter->time, DateRange::kLast7Days);
  ASSERT_EQ(filter->conditions.size(), 1u);
  EXPECT_EQ(filter->conditions[0].value, "a\"b");
  EXPECT_FALSE(filter->conditions[0].include);
  ASSERT_TRUE(filter->before);
  EXPECT_EQ(filter->before->id, 7);
  const std::map<std::string, std::string> malformed[] = {
      {{"level", "dużo"}},
      {{"event", "5"}},
      {{"time", "kiedyś"}},
      {{"cond", "[{\"column\":\"NAME; DROP TABLE LOG\",\"include\":true,\"value\":\"x\"}]"}},
      {{"cond", "[{\"column\":\"level\",\"include\":true,\"value\":\"1 OR 1\"}]"}},
      {{"cond", "nie lista"}},
      {{"cond", R"({"column":"text","include":true,"value":"x"})"}},
      {{"cond", "[" + ManyConditions(65) + "]"}},
  };
  for (const auto& params : malformed) EXPECT_FALSE(FromParams(params)) << params.begin()->second;
  EXPECT_TRUE(FromParams({{"cond", "[" + ManyConditions(64) + "]"}}));
}

TEST_F(ConsoleLogViewTest, ALongLogComesInPagesThatMeetWithoutGapOrOverlap) {
  const int total = kLogPageRows * 2 + 7;
  for (int i = 0; i < total; ++i) log_.Log("BIURO1", 2000, "wpis " + std::to_string(i), "");
  log_.Log("BIURO2", 2000, "inna stacja", "");
  std::vector<std::string> seen;
  LogFilter filter = Filter("BIURO1");
  for (int pages = 0; pages < 10; ++pages) {
    nlohmann::json page = LogPage(log_, filter);
    for (const std::string& text : Texts(page)) seen.push_back(text);
    if (!page.contains("more")) break;
    filter.before = LogKey{page["more"]["time"].get<double>(), page["more"]["id"].get<int64_t>()};
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) EXPECT_EQ(seen[i], "wpis " + std::to_string(total - 1 - i));
}

// A view kept where the user stands asks only for what came after its newest row.
TEST_F(ConsoleLogViewTest, AViewKeptInPlaceGetsOnlyTheNewerEntries) {
  log_.Log("BIURO1", 2000, "stary", "");
  nlohmann::json first = LogPage(log_, Filter(""));
  log_.Log("BIURO1", 2000, "nowy 1", "");
  log_.Log("BIURO2", 2000, "inna stacja", "");
  log_.Log("BIURO1", 2000, "nowy 2", "");
  LogFilter newer = Filter("BIURO1");
  newer.after = LogKey{first["rows"][0]["key_time"].get<double>(), first["rows"][0]["id"]};
  nlohmann::json page = LogPage(log_, newer);
  EXPECT_EQ(Texts(page), (std::vector<std::string>{"nowy 2", "nowy 1"}));
  EXPECT_EQ(page["gap"], false);
}

TEST_F(ConsoleLogViewTest, TheTaskChoicesAreTheTaskNamesOfTheLog) {
  log_.Log("BIURO1", 2000, "a", "CODZIENNA");
  log_.Log("BIURO2", 2000, "b", "TYGODNIOWA");
  log_.Log("BIURO3", 2000, "c", "CODZIENNA");
  log_.Log("*SERWER*", 2000, "d", "");
  EXPECT_EQ(LogTaskChoices(log_)["tasks"], nlohmann::json::array({"CODZIENNA", "TYGODNIOWA"}));
}

// ---- export ------------------------------------------------------------------------------

constexpr char kTricky[] = "<b>\"cytat\" & 'apostrof'</b>\nw dwóch liniach\r\x01";

class ConsoleLogExportTest : public ConsoleLogViewTest {
 protected:
  void SetUp() override {
    log_.Log("BIURO1", 2000, "zwykły wpis", "A", 0, 1150);
    log_.Log("BIURO1", 3000, kTricky, "A'B", 0, 1400);
    log_.Log("BIURO2", 3000, "=HYPERLINK(\"x\")", "");
  }
  std::string Export(LogExportFormat format, LogFilter filter = Filter("BIURO1")) {
    return LogExport(log_, filter, format);
  }
};

TEST_F(ConsoleLogExportTest, TextAndCsvKeepEachEntryOnItsOwnLine) {
  const std::string text = Export(LogExportFormat::kText);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_NE(text.find("\tA'B\tArchiwizacja\t<b>\"cytat\" & 'apostrof'</b> w dwóch liniach \x01\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("HYPERLINK"), std::string::npos);  // the filter holds

  const std::string csv = Export(LogExportFormat::kCsv, Filter("", 3000));
  EXPECT_TRUE(csv.starts_with("\xEF\xBB\xBF\"Czas\";\"Poziom\""));
  EXPECT_NE(csv.find(";\"Ostrzeżenie\";\"BIURO1\";\"A'B\";"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\"<b>\"\"cytat\"\" & 'apostrof'</b>\nw dwóch liniach\r\x01\"\r\n"),
            std::string::npos);
  EXPECT_NE(csv.find("\"'=HYPERLINK(\"\"x\"\")\""), std::string::npos) << csv;
}

TEST_F(ConsoleLogExportTest, HtmlShowsMarkupAsText) {
  const std::string html = Export(LogExportFormat::kHtml);
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(html.find("<td>&lt;b&gt;&quot;cytat&quot; &amp; &#39;apostrof&#39;&lt;/b&gt;\nw dwóch "
                      "liniach&#13;</td>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<td>A&#39;B</td>"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_TRUE(html.ends_with("</html>\n"));
}

// The XML and the spreadsheet are read back by a real parser: every value comes back whole.
TEST_F(ConsoleLogExportTest, XmlAndTheSpreadsheetReadBackToTheSameValues) {
  const std::string folder = home_.Path();
  const std::string expected = "<b>\"cytat\" & 'apostrof'</b>\nw dwóch liniach\r";
  const std::string read_xml =
      "python3 -c 'import sys, xml.dom.minidom as m; d = m.parse(sys.stdin.buffer); "
      "sys.stdout.buffer.write(\"\".join(\"\".join(n.data for n in e.childNodes) + \"|\" "
      "for e in d.getElementsByTagName(sys.argv[1])).encode())' ";
  EXPECT_EQ(RunWithInput(read_xml + "Zdarzenie", Export(LogExportFormat::kXml), folder),
            "zwykły wpis|" + expected + "|");
  EXPECT_EQ(RunWithInput(read_xml + "Zadanie", Export(LogExportFormat::kXml), folder), "A|A'B|");
  const std::string cells = RunWithInput(read_xml + "Data", Export(LogExportFormat::kXls), folder);

  EXPECT_TRUE(cells.starts_with("Czas|Poziom|Stacja|Zadanie|Op.|Zdarzenie|")) << cells;
  EXPECT_NE(cells.find("|Ostrzeżenie|BIURO1|A'B|Archiwizacja|" + expected + "|"), std::string::npos)
      << cells;
}

// A file name of a workstation need not be UTF-8: its bytes must not make the file unreadable.
TEST_F(ConsoleLogExportTest, BytesThatAreNoUtf8BecomeTheReplacementCharacter) {
  log_.Log("BIURO3", 2000, "plik \xFF\xC3(.txt \xED\xA0\x80 żółw", "");
  const std::string shown = RunWithInput(
      "python3 -c 'import sys, xml.dom.minidom as m; d = m.parse(sys.stdin.buffer); "
      "sys.stdout.buffer.write(d.getElementsByTagName(\"Zdarzenie\")[0].firstChild.data.encode())'",
      Export(LogExportFormat::kXml, Filter("BIURO3")), home_.Path());
  EXPECT_EQ(shown, "plik \xEF\xBF\xBD\xEF\xBF\xBD(.txt \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD żółw");
}

// The script makes the whole log again in an empty database, whatever the filter showed.
TEST_F(ConsoleLogExportTest, TheSqlScriptRebuildsTheWholeLog) {
  const std::string script = Export(LogExportFormat::kSql, Filter("BIURO2"));
  sql::Database copy(home_.Path() + "/kopia.db", sql::OpenMode::kCreate);
  copy.Exec(script);
  auto s =
      copy.Prepare("SELECT NAME, LVL, TEXT, LOGTYPE, TASKNAME, LOGTIME FROM LOG ORDER BY rowid");
  std::vector<std::string> rows;
  while (s.Step())
    rows.push_back(s.Text(0) + "|" + s.Text(1) + "|" + s.Text(2) + "|" + s.Text(3) + "|" +
                   s.Text(4) + "|" + std::to_string(s.Real(5) == clock_));
  EXPECT_EQ(rows, (std::vector<std::string>{"BIURO1|2000|zwykły wpis|1150|A|1",
                                            "BIURO1|3000|" + std::string(kTricky) + "|1400|A'B|1",
                                            "BIURO2|3000|=HYPERLINK(\"x\")|0||1"}));
}

TEST_F(ConsoleLogExportTest, EachFileTypeHasItsName) {
  for (const char* name : {"txt", "csv", "html", "xml", "xls", "sql"}) {
    std::optional<LogExportFormat> format = LogExportFormatNamed(name);
    ASSERT_TRUE(format) << name;
    EXPECT_EQ(LogExportExtension(*format), name);
  }
  EXPECT_FALSE(LogExportFormatNamed("exe"));
}

}  // namespace
}  // namespace vtx
