#include "server/app/console_monitor.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/errors.h"
#include "common/version.h"
#include "platform/folder_test_support.h"
#include "server/app/console_password.h"
#include "server/app/console_server.h"
#include "server/catalog/catalog_admin.h"
#include "server/catalog/catalog_test_support.h"
#include "server/catalog/settings_row.h"

namespace vtx {
namespace {

using testing::TempFolder;

std::vector<std::pair<std::string, std::string>> Rows(const nlohmann::json& view) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& row : view["rows"]) rows.emplace_back(row["name"], row["value"]);
  return rows;
}

TEST(ConsoleMonitorView, TheConnectionCountsShowTheConnectionsNotYetRegistered) {
  struct Case {
    size_t workers, threads;
    const char* text;
  } cases[] = {
      {0, 0, "0"},
      {3, 3, "3"},
      {2, 5, "2 (w toku:3)"},
      {3, 1, "3 (w toku:-2)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ActiveConnectionsText(c.workers, c.threads), c.text) << c.workers << "/" << c.threads;
  EXPECT_EQ(InactiveConnectionsText(5, 2), "3");
  EXPECT_EQ(InactiveConnectionsText(1, 3), "0");
}

TEST(ConsoleMonitorView, BeforeTheFirstStartTheListHoldsItsInitialValues) {
  nlohmann::json view = MonitorView(MonitorState{}, 2);
  using Row = std::pair<std::string, std::string>;
  EXPECT_EQ(Rows(view), (std::vector<Row>{
                            {"Nazwa komputera (serwer)", "<brak danych>"},
                            {"Adres IP", "<brak danych>"},
                            {"Port TCP", "4531"},
                            {"Uruchomienie", "- - -"},
                            {"Status", "Zatrzymany"},
                            {"Aktywnych połączeń", "0"},
                            {"Nieaktywnych połączeń", "2"},
                            {"Szybkość odczytu", "<brak danych>"},
                        }));
  EXPECT_EQ(view["status"], "stopped");
  EXPECT_EQ(view["running"], false);
}

TEST(ConsoleMonitorView, ARunningServerShowsWhereAndSinceWhenItListens) {
  MonitorState state;
  state.status = ServerStatus::kRunning;
  state.last_start = EncodeDateTime(2027, 1, 2, 9, 5, 7);
  state.host = "backup01";
  state.addresses = {"192.168.1.5", "10.0.0.1"};
  state.port = 4600;
  state.workers = 2;
  state.connection_threads = 3;
  state.read_rate = 1048576;
  nlohmann::json view = MonitorView(state, 5);
  using Row = std::pair<std::string, std::string>;
  EXPECT_EQ(Rows(view), (std::vector<Row>{
                            {"Nazwa komputera (serwer)", "backup01"},
                            {"Adres IP", "192.168.1.5,10.0.0.1"},
                            {"Port TCP", "4600"},
                            {"Uruchomienie", "2027-01-02 09:05:07"},
                            {"Status", "Uruchomiony"},
                            {"Aktywnych połączeń", "2 (w toku:1)"},
                            {"Nieaktywnych połączeń", "3"},
                            {"Szybkość odczytu", "001.00 MB/s (008.00 Mb/s)"},
                        }));
  EXPECT_EQ(view["running"], true);
  // While it stops, the start time is gone and the buttons wait.
  state.status = ServerStatus::kStopping;
  view = MonitorView(state, 5);
  EXPECT_EQ(Rows(view)[3].second, "- - -");
  EXPECT_EQ(Rows(view)[4].second, "Zatrzymywanie...");
  EXPECT_EQ(view["status"], "stopping");
  EXPECT_EQ(view["running"], false);
}

TEST(ConsoleMonitorClose, RunningRefusesOnlyWhenSoSetAndAMediumBeingWrittenAsksFirst) {
  struct Case {
    bool dont_close;
    ServerStatus status;
    bool writing, ignore;
    const char* outcome;
  } cases[] = {
      {true, ServerStatus::kRunning, false, false, "refused"},
      {true, ServerStatus::kStopping, true, true, "refused"},
      {true, ServerStatus::kStopped, true, false, "question"},
      {false, ServerStatus::kRunning, true, false, "question"},
      {false, ServerStatus::kRunning, true, true, "ready"},
      {false, ServerStatus::kRunning, false, false, "ready"},
      {true, ServerStatus::kStopped, false, false, "ready"},
  };
  for (const Case& c : cases) {
    nlohmann::json decision = CloseDecision(c.dont_close, c.status, c.writing, c.ignore);
    EXPECT_TRUE(decision.contains(c.outcome)) << decision.dump();
  }
  nlohmann::json refused = CloseDecision(true, ServerStatus::kRunning, false, false)["refused"];
  EXPECT_EQ(refused["title"], "Serwer jest uruchomiony");
  EXPECT_EQ(refused["text"], "Zatrzymaj serwer i spróbuj ponownie");
  nlohmann::json asked = CloseDecision(false, ServerStatus::kStopped, true, false)["question"];
  EXPECT_EQ(asked["title"], "Morva Backup System - Server");
  EXPECT_TRUE(asked["text"].get<std::string>().ends_with(
      "Polecenie \"Przerwij\" przerywa zamykanie programu (Zalecane)."));
}

// A console's monitor over a real catalog and a server that only records what it is told.
class ConsoleMonitorTest : public ::testing::Test {
 protected:
  ServerControl Control() {
    ServerControl control;
    control.state = [this] { return state_; };
    control.set_running = [this](bool on) {
      switches_.push_back(on);
      return switch_done_.get_future();
    };
    control.writing_medium = [this] { return writing_; };
    control.request_close = [this] { ++close_requests_; };
    control.help_url = "http://127.0.0.1:4532/pomoc";
    return control;
  }

  TempFolder home_;
  CatalogEnvironment env_ = vtx::testing::TestEnvironment(vtx::testing::NewCatalog(home_));
  TVTXDBAbstractionLayer db_{env_};
  MonitorState state_;
  bool writing_ = false;
  int close_requests_ = 0;
  std::vector<bool> switches_;
  std::promise<void> switch_done_;
};

TEST_F(ConsoleMonitorTest, TheProgramEndsOnlyWhenConfirmedAndTheCatalogAllowsIt) {
  ConsoleMonitor monitor(Control(), {});
  state_.status = ServerStatus::kRunning;
  SetSettingBool(db_.Database(), "DONTCLOSEIFACTIVE", true);
  EXPECT_TRUE(monitor.Close(db_.Database(), {{"confirmed", true}}).contains("refused"));
  EXPECT_EQ(close_requests_, 0);
  SetSettingBool(db_.Database(), "DONTCLOSEIFACTIVE", false);
  writing_ = true;
  EXPECT_TRUE(monitor.Close(db_.Database(), {{"confirmed", true}}).contains("question"));
  EXPECT_EQ(close_requests_, 0);
  // The check alone, as the page asks before its Yes/No question.
  EXPECT_TRUE(monitor.Close(db_.Database(), {{"ignore_medium", true}}).contains("ready"));
  EXPECT_EQ(close_requests_, 0);
  nlohmann::json closing =
      monitor.Close(db_.Database(), {{"confirmed", true}, {"ignore_medium", true}});
  EXPECT_EQ(closing, (nlohmann::json{{"closing", true}}));
  EXPECT_EQ(close_requests_, 1);
}

TEST_F(ConsoleMonitorTest, ASwitchStillUnderWayMakesTheNextOneWaitAndNoneIsOrderedTwice) {
  ConsoleMonitor monitor(Control(), {}, std::chrono::milliseconds(20));
  EXPECT_EQ(monitor.SetRunning(false), (nlohmann::json{{"pending", true}}));
  EXPECT_EQ(monitor.SetRunning(true), (nlohmann::json{{"pending", true}}));
  EXPECT_EQ(switches_, std::vector<bool>({false}));
  switch_done_.set_value();
  switch_done_ = {};
  switch_done_.set_value();
  EXPECT_EQ(monitor.SetRunning(true), (nlohmann::json{{"pending", false}}));
  EXPECT_EQ(switches_, std::vector<bool>({false, true}));
  // Without a server nothing can be switched.
  ConsoleMonitor alone(ServerControl{}, {});
  EXPECT_THROW(alone.SetRunning(true), EVTXException);
}

TEST_F(ConsoleMonitorTest, TheTickSeesEachChangeOnceAndTheStationsAreCounted) {
  CatalogAdmin admin(env_);
  TaskDeclaration task;
  task.includes = {"/home"};
  admin.DeclareStationTask("BIURO1", task);
  admin.DeclareStationTask("BIURO2", task);
  ConsoleMonitor monitor(Control(), {});
  EXPECT_TRUE(monitor.Changed());
  EXPECT_FALSE(monitor.Changed());
  state_.connection_threads = 1;
  EXPECT_TRUE(monitor.Changed());
  EXPECT_FALSE(monitor.Changed());
  state_.workers = 1;
  EXPECT_EQ(Rows(monitor.View(db_))[6].second, "1");
}

TEST_F(ConsoleMonitorTest, TheTasksToChooseFromGoByDisplayNameWithTheDefaultFirst) {
  CatalogAdmin admin(env_);
  TaskDeclaration task;
  task.includes = {"/home"};
  admin.DeclareStationTask("BIURO1", task);
  task.task_name = "ARCHIWUM";
  admin.DeclareStationTask("BIURO1", task);
  nlohmann::json choices = StationTaskChoices(db_, "BIURO1");
  ASSERT_EQ(choices["tasks"].size(), 2u) << choices.dump();
  EXPECT_EQ(choices["tasks"][0]["display"], "PODSTAWOWE<DOMYŚLNE>");
  EXPECT_EQ(choices["tasks"][0]["task"], "PODSTAWOWE");
  EXPECT_EQ(choices["tasks"][1]["display"], "ARCHIWUM");
  EXPECT_THROW(StationTaskChoices(db_, "NIEMA"), EVTXException);
}

TEST_F(ConsoleMonitorTest, TheInformationWindowHasTheVersionAndEveryNoteOfTheStart) {
  ConsoleMonitor monitor(Control(), {"FAZA I. Inicjalizacja baz danych..."});
  std::vector<std::string> forwarded;
  auto note = monitor.KeepingNotes([&](const std::string& text) { forwarded.push_back(text); });
  note("Konsola: brak folderu ze stronami konsoli: /x");
  EXPECT_EQ(forwarded, std::vector<std::string>({"Konsola: brak folderu ze stronami konsoli: /x"}));
  nlohmann::json notes = monitor.StartupNotes();
  EXPECT_EQ(notes["caption"], "VTX Server - Uruchamianie");
  EXPECT_EQ(notes["lines"], nlohmann::json({"FAZA I. Inicjalizacja baz danych...",
                                            "Konsola: brak folderu ze stronami konsoli: /x"}));
  nlohmann::json about = monitor.About();
  EXPECT_EQ(about["caption"], "Morva Backup System - Server");
  EXPECT_EQ(about["lines"][1], "Wersja " + OwnVersion());
  EXPECT_EQ(about["lines"][2], "Pomoc: http://127.0.0.1:4532/pomoc");
}

// Through the console's HTTP server: no other site can close the program behind the signed-in
// user's back, since the close needs the session and its CSRF token.
TEST_F(ConsoleMonitorTest, TheCloseIsGuardedByTheSessionAndItsTokenOverHttp) {
  TWorkerPeerList peers;
  TWarList warnings;
  NotificationBus bus;
  ConsoleSettings settings;
  settings.address = "127.0.0.1";
  settings.port = 0;
  settings.web_root = std::string(VTX_SOURCE_DIR) + "/web";
  std::string hash = HashConsolePassword("hasło", kMinConsolePasswordIterations);
  ConsoleServer console(
      ConsoleSetup{.settings = settings,
                   .password_hash = [&] { return hash; },
                   .operations = {},
                   .catalogs = [this] { return std::make_unique<TVTXDBAbstractionLayer>(env_); },
                   .peers = peers,
                   .warnings = warnings,
                   .bus = bus,
                   .note = {},
                   .server = Control()});
  httplib::Client client("127.0.0.1", console.Port());
  auto signed_in = client.Post("/api/session", R"({"password":"hasło"})", "application/json");
  ASSERT_TRUE(signed_in && signed_in->status == 200);
  std::string cookie = signed_in->get_header_value("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  std::string csrf = nlohmann::json::parse(signed_in->body)["csrf"];
  const std::string confirmed = R"({"confirmed":true})";

  auto without_session = client.Post("/api/program/close", confirmed, "application/json");
  ASSERT_TRUE(without_session);
  EXPECT_EQ(without_session->status, 401);
  auto without_token =
      client.Post("/api/program/close", {{"Cookie", cookie}}, confirmed, "application/json");
  ASSERT_TRUE(without_token);
  EXPECT_EQ(without_token->status, 403);
  EXPECT_EQ(close_requests_, 0);
  auto with_token = client.Post("/api/program/close", {{"Cookie", cookie}, {"X-CSRF-Token", csrf}},
                                confirmed, "application/json");
  ASSERT_TRUE(with_token);
  EXPECT_EQ(with_token->status, 200) << with_token->body;
  EXPECT_EQ(close_requests_, 1);

  auto view = client.Get("/api/monitor", {{"Cookie", cookie}});
  ASSERT_TRUE(view && view->status == 200);
  EXPECT_EQ(nlohmann::json::parse(view->body)["rows"][4]["value"], "Zatrzymany");
}

}  // namespace
}  // namespace vtx
