#include "server/app/console_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/folder_test_support.h"
#include "server/app/console_password.h"
#include "server/catalog/catalog_admin.h"
#include "server/catalog/catalog_test_support.h"
#include "server/net/net_test_support.h"

namespace vtx {
namespace {

using testing::TempFolder;

constexpr char kPassword[] = "Zażółć gęślą";
const httplib::Headers kJson = {{"Content-Type", "application/json"}};

// A console on a free port of 127.0.0.1 over a real catalog; the operations only count
// their calls, so that a refused request is seen to have changed nothing.
class ConsoleServerTest : public ::testing::Test {
 protected:
  void Start(bool with_password, std::string address = "127.0.0.1") {
    if (with_password) hash_ = HashConsolePassword(kPassword, kMinConsolePasswordIterations);
    ConsoleSettings settings;
    settings.address = std::move(address);
    settings.port = 0;
    settings.web_root = std::string(VTX_SOURCE_DIR) + "/web";
    std::map<std::string, AdminHandler> ops;
    ops["backup.start"] = [this](const nlohmann::json& r) {
      starts_.push_back(r.value("station", ""));
      return nlohmann::json{{"started", true}};
    };
    ops["backup.cancel"] = [](const nlohmann::json&) { return nlohmann::json::object(); };
    console_ = std::make_unique<ConsoleServer>(
        ConsoleSetup{.settings = settings,
                     .password_hash = [this] { return hash_; },
                     .operations = ops,
                     .catalogs = [this] { return std::make_unique<TVTXDBAbstractionLayer>(env_); },
                     .peers = peers_,
                     .warnings = warnings_,
                     .bus = bus_,
                     .note = [this](const std::string& text) { notes_.push_back(text); }});
    client_ = std::make_unique<httplib::Client>("127.0.0.1", console_->Port());
  }

  // The session cookie ("vtx_session=...") and the CSRF token of a successful sign-in.
  std::pair<std::string, std::string> SignIn(const std::string& password = kPassword) {
    auto answer = client_->Post("/api/session", nlohmann::json{{"password", password}}.dump(),
                                "application/json");
    if (!answer || answer->status != 200) return {};
    std::string cookie = answer->get_header_value("Set-Cookie");
    return {cookie.substr(0, cookie.find(';')),
            nlohmann::json::parse(answer->body)["csrf"].get<std::string>()};
  }

  TempFolder home_;
  CatalogEnvironment env_ = vtx::testing::TestEnvironment(vtx::testing::NewCatalog(home_));
  TWorkerPeerList peers_;
  TWarList warnings_;
  NotificationBus bus_;
  std::string hash_;
  std::vector<std::string> starts_;
  std::vector<std::string> notes_;
  std::unique_ptr<ConsoleServer> console_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ConsoleServerTest, WithoutASessionOnlyTheSignInPageIsServed) {
  Start(true);
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/", 303},
      {"GET", "/index.html", 303},
      {"GET", "/app.js", 303},
      {"GET", "/../CMakeLists.txt", 303},
      {"GET", "/api/stations", 401},
      {"GET", "/api/log", 401},
      {"GET", "/api/workers", 401},
      {"GET", "/api/progress", 401},
      {"GET", "/api/events", 401},
      {"POST", "/api/ops/backup.start", 401},
      {"POST", "/api/backups/start", 401},
      {"GET", "/signin.html", 200},
      {"GET", "/signin.js", 200},
      {"GET", "/console.css", 200},
      {"GET", "/api/session", 200},
  };
  for (const Case& c : cases) {
    auto answer = std::string(c.method) == "GET"
                      ? client_->Get(c.path)
                      : client_->Post(c.path, R"({"station":"PC1"})", "application/json");
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->status, c.status) << c.method << " " << c.path;
    if (c.status == 303) {
      EXPECT_EQ(answer->get_header_value("Location"), "/signin.html");
    }
  }
  EXPECT_TRUE(starts_.empty());
}

TEST_F(ConsoleServerTest, TheRightPasswordOpensASessionWithAGuardedCookie) {
  Start(true);
  auto wrong = client_->Post("/api/session", R"({"password":"zażółć gęślą"})", "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));
  auto right = client_->Post("/api/session", nlohmann::json{{"password", kPassword}}.dump(),
                             "application/json");
  ASSERT_TRUE(right);
  ASSERT_EQ(right->status, 200);
  std::string cookie = right->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "no TLS here";
  httplib::Headers with_cookie = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  auto page = client_->Get("/", with_cookie);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Dziennik zdarzeń"), std::string::npos);
  auto stations = client_->Get("/api/stations", with_cookie);
  ASSERT_TRUE(stations);
  EXPECT_EQ(stations->status, 200);
  EXPECT_EQ(client_->Get("/api/stations", {{"Cookie", "vtx_session=0000"}})->status, 401);
}

TEST_F(ConsoleServerTest, RepeatedWrongPasswordsLockTheRightOneOutToo) {
  Start(true);
  for (int i = 0; i < SignInGuard::kAllowedFailures; ++i)
    EXPECT_EQ(
        client_->Post("/api/session", R"({"password":"zgadnięte"})", "application/json")->status,
        401);
  auto locked = client_->Post("/api/session", nlohmann::json{{"password", kPassword}}.dump(),
                              "application/json");
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->status, 429);
  EXPECT_FALSE(locked->has_header("Set-Cookie"));
  EXPECT_NE(locked->body.find("Zbyt wiele nieudanych prób logowania"), std::string::npos);
}

TEST_F(ConsoleServerTest, AStateChangeWithoutTheSessionsCsrfTokenChangesNothing) {
  Start(true);
  auto [cookie, csrf] = SignIn();
  ASSERT_FALSE(cookie.empty());
  auto [other_cookie, other_csrf] = SignIn();
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", {{"Cookie", cookie}}, 403},
      {"an empty token", {{"Cookie", cookie}, {"X-CSRF-Token", ""}}, 403},
      {"another session's token", {{"Cookie", cookie}, {"X-CSRF-Token", other_csrf}}, 403},
      {"its own token", {{"Cookie", cookie}, {"X-CSRF-Token", csrf}}, 200},
  };
  for (const Case& c : cases) {
    size_t before = starts_.size();
    auto answer = client_->Post("/api/ops/backup.start", c.headers, R"({"station":"PC1"})",
                                "application/json");
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(starts_.size() - before, c.status == 200 ? 1u : 0u) << c.name;
  }
  // Signing out needs the token as well; without it the session stays.
  EXPECT_EQ(client_->Post("/api/session/end", {{"Cookie", cookie}}, "", "application/json")->status,
            403);
  EXPECT_EQ(client_->Get("/api/stations", {{"Cookie", cookie}})->status, 200);
}

// The editor's save over HTTP: refused without the token, stored with it, and refused with
// 409 and nothing written once a backup changed the terms the editor had read.
TEST_F(ConsoleServerTest, AStationSavedOverStaleTermsIsRefusedAsAConflict) {
  Start(true);
  auto [cookie, csrf] = SignIn();
  const httplib::Headers signed_in = {{"Cookie", cookie}, {"X-CSRF-Token", csrf}};
  nlohmann::json edit =
      nlohmann::json::parse(client_->Get("/api/station", {{"Cookie", cookie}})->body);
  edit.update({{"station", "PC1"}, {"adding", true}});
  edit["tasks"][0].update({{"schedule_type", 4}, {"schedule_data", 3}, {"time", "20:00"}});
  EXPECT_EQ(
      client_->Post("/api/station/save", {{"Cookie", cookie}}, edit.dump(), "application/json")
          ->status,
      403);
  ASSERT_EQ(client_->Post("/api/station/save", signed_in, edit.dump(), "application/json")->status,
            200);

  nlohmann::json loaded =
      nlohmann::json::parse(client_->Get("/api/station?name=PC1", {{"Cookie", cookie}})->body);
  for (nlohmann::json& t : loaded["tasks"]) {
    t["loaded_name"] = t["name"];
    loaded["loaded_tasks"].push_back(t["name"]);
  }
  loaded["description"] = "po archiwizacji";
  {
    TVTXDBAbstractionLayer db(env_);
    ASSERT_TRUE(db.SelectStation("PC1"));
    db.UpdateTerms("PODSTAWOWE", false);
  }
  auto stale = client_->Post("/api/station/save", signed_in, loaded.dump(), "application/json");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 409);
  EXPECT_NE(
      nlohmann::json::parse(stale->body)["error"].get<std::string>().find("Ustawień nie zapisano"),
      std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(
                client_->Get("/api/station?name=PC1", {{"Cookie", cookie}})->body)["description"],
            "");
}

TEST_F(ConsoleServerTest, ASignInFromAnotherSiteIsRefused) {
  Start(true);
  auto answer = client_->Post("/api/session", {{"Origin", "http://evil.example"}},
                              nlohmann::json{{"password", kPassword}}.dump(), "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  auto form =
      client_->Post("/api/session", nlohmann::json{{"password", kPassword}}.dump(), "text/plain");
  EXPECT_EQ(form->status, 400);
}

TEST_F(ConsoleServerTest, WithoutAPasswordOnlyThisComputerIsListenedToAndLetIn) {
  Start(false, "0.0.0.0");
  EXPECT_EQ(console_->Address(), "127.0.0.1");
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_NE(notes_[0].find("vtxtool console password"), std::string::npos);
  auto [cookie, csrf] = SignIn("");
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(client_->Get("/api/workers", {{"Cookie", cookie}})->status, 200);
  auto progress = client_->Get("/api/progress", {{"Cookie", cookie}});
  EXPECT_EQ(progress->status, 200);
  EXPECT_EQ(progress->body, R"({"stations":[]})");
  // A site whose name was pointed at 127.0.0.1 gets nothing, not even a sign-in.
  for (const char* host : {"evil.example", "127.0.0.1.evil.example", "localhost.evil.example"}) {
    std::string origin = std::string("http://") + host + ":" + std::to_string(console_->Port());
    httplib::Headers rebound = {{"Host", origin.substr(7)}, {"Origin", origin}};
    auto sign_in = client_->Post("/api/session", rebound, "{}", "application/json");
    ASSERT_TRUE(sign_in) << host;
    EXPECT_EQ(sign_in->status, 403) << host;
    EXPECT_FALSE(sign_in->has_header("Set-Cookie")) << host;
    rebound.emplace("Cookie", cookie);
    EXPECT_EQ(client_->Get("/api/workers", rebound)->status, 403) << host;
  }
  for (const char* host : {"localhost", "[::1]", "127.0.0.1"}) {
    httplib::Headers local = {{"Host", std::string(host) + ":" + std::to_string(console_->Port())},
                              {"Cookie", cookie}};
    EXPECT_EQ(client_->Get("/api/workers", local)->status, 200) << host;
  }
}

// The status another user of this computer gets for a sign-in without a password.
int SignInStatusAsNobody(uint16_t port) {
  const std::string command =
      "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '"
      "import sys, urllib.request, urllib.error\n"
      "r = urllib.request.Request(\"http://127.0.0.1:" +
      std::to_string(port) +
      "/api/session\", data=b\"{}\", headers={\"Content-Type\": \"application/json\"})\n"
      "try:\n  print(urllib.request.urlopen(r).status)\n"
      "except urllib.error.HTTPError as e:\n  print(e.code)\n'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  int status = -1;
  if (std::fscanf(pipe, "%d", &status) != 1) status = -1;
  pclose(pipe);
  return status;
}

TEST_F(ConsoleServerTest, WithoutAPasswordAnotherUserOfThisComputerIsNotLetIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  Start(false);
  EXPECT_EQ(SignInStatusAsNobody(console_->Port()), 403);
  EXPECT_FALSE(SignIn("").first.empty()) << "the server's own user still gets in";
}

TEST_F(ConsoleServerTest, TheOperationsOfTheChannelAnswerAsItDoes) {
  Start(true);
  auto [cookie, csrf] = SignIn();
  httplib::Headers h = {{"Cookie", cookie}, {"X-CSRF-Token", csrf}};
  auto unknown = client_->Post("/api/ops/catalog.drop", h, "{}", "application/json");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_NE(unknown->body.find("Nieznana operacja: catalog.drop"), std::string::npos);
  auto started =
      client_->Post("/api/ops/backup.start", h, R"({"station":"PC1"})", "application/json");
  EXPECT_EQ(nlohmann::json::parse(started->body),
            (nlohmann::json{{"ok", true}, {"started", true}}));
  // Not connected: "Archiwizuj teraz" starts nothing and says why.
  auto selection = client_->Post("/api/backups/start", h, R"({"selection":["PC1=CODZIENNA"]})",
                                 "application/json");
  ASSERT_EQ(selection->status, 200);
  EXPECT_EQ(nlohmann::json::parse(selection->body)["problems"],
            nlohmann::json::array({"PC1: Brak połączenia."}));
  EXPECT_EQ(starts_.size(), 1u);
}

TEST_F(ConsoleServerTest, AConsoleStoppedAsSoonAsItStartedStops) {
  for (int i = 0; i < 20; ++i) {
    Start(true);
    console_.reset();
  }
}

TEST_F(ConsoleServerTest, WithACertificateOnlyTlsIsSpokenAndTheCookieIsSecure) {
  const std::string key = home_ / "console.key", certificate = home_ / "console.crt";
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
      key + " -out " + certificate + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  hash_ = HashConsolePassword(kPassword, kMinConsolePasswordIterations);
  ConsoleSettings settings;
  settings.port = 0;
  settings.web_root = std::string(VTX_SOURCE_DIR) + "/web";
  settings.certificate = certificate;
  settings.key = key;
  ConsoleServer console(ConsoleSetup{.settings = settings,
                                     .password_hash = [this] { return hash_; },
                                     .operations = {},
                                     .catalogs = {},
                                     .peers = peers_,
                                     .warnings = warnings_,
                                     .bus = bus_,
                                     .note = {}});
  EXPECT_TRUE(console.Url().starts_with("https://127.0.0.1:")) << console.Url();
  httplib::SSLClient tls("127.0.0.1", console.Port());
  tls.enable_server_certificate_verification(false);
  auto answer =
      tls.Post("/api/session", nlohmann::json{{"password", kPassword}}.dump(), "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
  httplib::Client plain("127.0.0.1", console.Port());
  plain.set_read_timeout(std::chrono::seconds(5));
  auto refused = plain.Get("/signin.html");
  EXPECT_TRUE(!refused || refused->status != 200);
}

TEST_F(ConsoleServerTest, TheEventStreamCarriesTheNotificationsOfATick) {
  Start(true);
  auto [cookie, csrf] = SignIn();
  std::string received;
  std::atomic<bool> posted = false;
  std::jthread poster([&](std::stop_token stop) {
    // Until the stream has opened, a notification could come before it and be missed.
    while (!stop.stop_requested() && !posted) {
      bus_.Post(MakeNotification(kNotifyLogWritten, 0, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  httplib::Client stream("127.0.0.1", console_->Port());
  stream.set_read_timeout(std::chrono::seconds(10));
  stream.Get("/api/events", {{"Cookie", cookie}}, [&](const char* data, size_t size) {
    received.append(data, size);
    return received.find("\n\n") == std::string::npos;
  });
  posted = true;
  EXPECT_TRUE(received.starts_with("event: change\ndata: ")) << received;
  nlohmann::json change = nlohmann::json::parse(received.substr(20, received.find("\n\n") - 20));
  EXPECT_EQ(change["numbers"], nlohmann::json::array({kNotifyLogWritten}));
  EXPECT_EQ(change["refresh"], nlohmann::json::array({1}));
}

}  // namespace
}  // namespace vtx

namespace vtx {
namespace {

// "Przetestuj": the output of a test is read by the session that started it, and by no other.
TEST_F(ConsoleServerTest, ACommandTestsOutputBelongsToTheSessionThatAskedForIt) {
  Start(true);
  auto [cookie, csrf] = SignIn();
  auto [other_cookie, other_csrf] = SignIn();
  const httplib::Headers own = {{"Cookie", cookie}, {"X-CSRF-Token", csrf}};
  const nlohmann::json body = {
      {"station", "PC1"},
      {"command", {{"when", 0}, {"wait", true}, {"command", "echo"}, {"parameters", "1"}}}};
  auto absent = client_->Post("/api/command/test", own, body.dump(), "application/json");
  EXPECT_EQ(absent->status, 422);
  EXPECT_NE(absent->body.find("Stacja robocza \\\"PC1\\\" nie jest połączona."), std::string::npos)
      << absent->body;

  vtx::testing::FakeCatalogStore store;
  auto peer = TWorkerPeer::Create(peers_, {"10.0.0.7", "1.2.3.4", "PC1"},
                                  std::make_shared<vtx::testing::RecordingConnection>(),
                                  vtx::testing::FakeCatalogs(store));
  auto started = client_->Post("/api/command/test", own, body.dump(), "application/json");
  ASSERT_EQ(started->status, 200) << started->body;
  const std::string test = std::to_string(nlohmann::json::parse(started->body)["test"].get<int>());
  const std::string output = "/api/command/output?from=0&test=" + test;
  auto read = client_->Get(output, {{"Cookie", cookie}});
  ASSERT_EQ(read->status, 200);
  EXPECT_EQ(nlohmann::json::parse(read->body)["end"], "running");
  EXPECT_EQ(client_->Get(output, {{"Cookie", other_cookie}})->status, 404);
  EXPECT_EQ(client_->Get("/api/command/output?test=x&from=0", {{"Cookie", cookie}})->status, 400);
  EXPECT_EQ(client_->Post("/api/command/close", own, R"({"test":)" + test + "}", "application/json")
                ->status,
            200);
  EXPECT_EQ(client_->Get(output, {{"Cookie", cookie}})->status, 404);
}

}  // namespace
}  // namespace vtx
