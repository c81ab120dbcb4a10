#include "server/app/console_questions.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

#include "base/errors.h"
#include "platform/folder_test_support.h"
#include "server/app/console_password.h"
#include "server/app/console_server.h"
#include "server/catalog/catalog_test_support.h"

namespace vtx {
namespace {

using namespace std::chrono_literals;

const Question kQuestion{"Brak hasła", "Czy kontynuować wypakowywanie kolejnych plików ?"};

// The ids of what waits for `session`, once `count` questions wait (bounded: a question that
// never comes fails the test instead of hanging it).
std::vector<int64_t> WaitingIds(const ConsoleQuestions& questions, const std::string& session,
                                size_t count = 1) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 5000 && ids.size() < count; ++i) {
    ids.clear();
    const nlohmann::json pending = questions.Pending(session);
    for (const auto& row : pending["questions"]) ids.push_back(row["id"].get<int64_t>());
    if (ids.size() < count) std::this_thread::sleep_for(1ms);
  }
  return ids;
}

// One operation asking on its own thread, as a restore does.
struct Asker {
  Asker(ConsoleQuestions& questions, const std::string& session, Question question = kQuestion)
      : thread([this, source = questions.SourceFor(session), question](std::stop_token stop) {
          answer.set_value(source(stop)->Ask(question));
        }) {}
  Answer Result() { return future.get(); }

  std::promise<Answer> answer;
  std::future<Answer> future = answer.get_future();
  std::jthread thread;
};

TEST(ConsoleQuestionsTest, AQuestionReachesOnlyTheAskingSessionAndItsAnswerTheOperation) {
  for (Answer given : {Answer::kYes, Answer::kNo}) {
    ConsoleQuestions questions;
    Asker asker(questions, "A");
    std::vector<int64_t> ids = WaitingIds(questions, "A");
    ASSERT_EQ(ids.size(), 1u);
    nlohmann::json row = questions.Pending("A")["questions"][0];
    EXPECT_EQ(row["title"], kQuestion.title);
    EXPECT_EQ(row["text"], kQuestion.text);
    EXPECT_TRUE(questions.Pending("B")["questions"].empty());
    // Another session's answer and one for no question change nothing.
    EXPECT_THROW(questions.Answer("B", ids[0], Answer::kYes), EVTXException);
    EXPECT_THROW(questions.Answer("A", ids[0] + 1, Answer::kYes), EVTXException);
    EXPECT_EQ(WaitingIds(questions, "A"), ids);
    questions.Answer("A", ids[0], given);
    EXPECT_EQ(asker.Result(), given);
    EXPECT_TRUE(questions.Pending("A")["questions"].empty());
    EXPECT_THROW(questions.Answer("A", ids[0], given), EVTXException);
  }
}

TEST(ConsoleQuestionsTest, TheConsolesAnswerMustBeYesOrNoForANumberedQuestion) {
  ConsoleQuestions questions;
  Asker asker(questions, "A");
  std::vector<int64_t> ids = WaitingIds(questions, "A");
  ASSERT_EQ(ids.size(), 1u);
  for (const nlohmann::json& body :
       {nlohmann::json{{"id", ids[0]}, {"answer", "maybe"}},
        nlohmann::json{{"id", std::to_string(ids[0])}, {"answer", "yes"}},
        nlohmann::json{{"answer", "yes"}}})
    EXPECT_THROW(questions.AnswerFromConsole("A", body), EVTXException) << body.dump();
  questions.AnswerFromConsole("A", {{"id", ids[0]}, {"answer", "no"}});
  EXPECT_EQ(asker.Result(), Answer::kNo);
}

TEST(ConsoleQuestionsTest, AWaitingQuestionGetsNoAnswerWhenItsOperationOrSessionEnds) {
  struct Case {
    const char* what;
    std::function<void(ConsoleQuestions&, Asker&)> end;
  } cases[] = {
      {"operation stopped", [](ConsoleQuestions&, Asker& a) { a.thread.request_stop(); }},
      {"signed out", [](ConsoleQuestions& q, Asker&) { q.SessionEnded("A"); }},
      {"session expired",
       [](ConsoleQuestions& q, Asker&) {
         q.KeepSessions([](const std::string& session) { return session != "A"; });
       }},
      {"console closed", [](ConsoleQuestions& q, Asker&) { q.Close(); }},
  };
  for (const Case& c : cases) {
    ConsoleQuestions questions;
    Asker asker(questions, "A");
    Asker other(questions, "B");
    ASSERT_EQ(WaitingIds(questions, "A").size(), 1u) << c.what;
    ASSERT_EQ(WaitingIds(questions, "B").size(), 1u) << c.what;
    c.end(questions, asker);
    EXPECT_EQ(asker.Result(), Answer::kNoAnswer) << c.what;
    EXPECT_TRUE(questions.Pending("A")["questions"].empty()) << c.what;
    if (std::string(c.what) != "console closed") {
      questions.Answer("B", WaitingIds(questions, "B")[0], Answer::kYes);
      EXPECT_EQ(other.Result(), Answer::kYes) << c.what;
    }
  }
}

TEST(ConsoleQuestionsTest, NobodyAnsweringInTimeIsNoAnswer) {
  ConsoleQuestions questions(20ms);
  EXPECT_EQ(questions.SourceFor("A")(std::stop_token())->Ask(kQuestion), Answer::kNoAnswer);
  EXPECT_TRUE(questions.Pending("A")["questions"].empty());
}

TEST(ConsoleQuestionsTest, ASessionHoldsOnlyAFewQuestionsAtOnceAndAClosedConsoleNone) {
  ConsoleQuestions questions;
  std::vector<std::unique_ptr<Asker>> askers;
  for (size_t i = 0; i < ConsoleQuestions::kMaxPendingPerSession; ++i)
    askers.push_back(std::make_unique<Asker>(questions, "A"));
  ASSERT_EQ(WaitingIds(questions, "A", askers.size()).size(), askers.size());
  EXPECT_EQ(questions.SourceFor("A")(std::stop_token())->Ask(kQuestion), Answer::kNoAnswer);
  Asker other(questions, "B");
  EXPECT_EQ(WaitingIds(questions, "B").size(), 1u);
  QuestionSource kept = questions.SourceFor("A");
  questions.Close();
  for (auto& asker : askers) EXPECT_EQ(asker->Result(), Answer::kNoAnswer);
  EXPECT_EQ(kept(std::stop_token())->Ask(kQuestion), Answer::kNoAnswer);
}

// The routes: an operation started by one session over HTTP asks it, and only it.
class ConsoleQuestionsHttpTest : public ::testing::Test {
 protected:
  static constexpr char kPassword[] = "Hasło konsoli 1";

  void SetUp() override {
    hash_ = HashConsolePassword(kPassword, kMinConsolePasswordIterations);
    ConsoleSettings settings;
    settings.address = "127.0.0.1";
    settings.port = 0;
    settings.web_root = std::string(VTX_SOURCE_DIR) + "/web";
    std::map<std::string, AskingHandler> asking;
    asking["test.ask"] = [](const nlohmann::json&, const QuestionSource& source) {
      Answer answer = source(std::stop_token())->Ask(kQuestion);
      return nlohmann::json{{"answer", static_cast<int>(answer)}};
    };
    console_ = std::make_unique<ConsoleServer>(ConsoleSetup{
        .settings = settings,
        .password_hash = [this] { return hash_; },
        .operations = {{"test.ask", [](const nlohmann::json&) { return nlohmann::json(); }}},
        .asking_operations = asking,
        .catalogs = [this] { return std::make_unique<TVTXDBAbstractionLayer>(env_); },
        .peers = peers_,
        .warnings = warnings_,
        .bus = bus_,
        .note = nullptr});
  }

  struct Browser {
    std::unique_ptr<httplib::Client> client;
    httplib::Headers headers;  // the cookie and the CSRF token
  };
  Browser SignIn() {
    Browser b{std::make_unique<httplib::Client>("127.0.0.1", console_->Port()), {}};
    auto answer = b.client->Post("/api/session", nlohmann::json{{"password", kPassword}}.dump(),
                                 "application/json");
    EXPECT_TRUE(answer && answer->status == 200);
    if (!answer) return b;
    std::string cookie = answer->get_header_value("Set-Cookie");
    b.headers = {{"Cookie", cookie.substr(0, cookie.find(';'))},
                 {"X-CSRF-Token", nlohmann::json::parse(answer->body)["csrf"].get<std::string>()}};
    return b;
  }
  static nlohmann::json Questions(Browser& b, size_t count) {
    nlohmann::json rows;
    for (int i = 0; i < 5000; ++i) {
      auto answer = b.client->Get("/api/questions", b.headers);
      if (!answer || answer->status != 200) return nullptr;
      rows = nlohmann::json::parse(answer->body)["questions"];
      if (rows.size() >= count) break;
      std::this_thread::sleep_for(1ms);
    }
    return rows;
  }
  static int AnswerStatus(Browser& b, const nlohmann::json& body, bool with_csrf = true) {
    httplib::Headers headers = b.headers;
    if (!with_csrf) headers.erase("X-CSRF-Token");
    auto answer = b.client->Post("/api/questions/answer", headers, body.dump(), "application/json");
    return answer ? answer->status : 0;
  }
  // Runs the asking operation for `b` on a thread of its own: its request waits for the answer.
  std::future<nlohmann::json> Start(Browser& b) {
    return std::async(std::launch::async, [port = console_->Port(), headers = b.headers] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30, 0);
      auto answer = client.Post("/api/ops/test.ask", headers, "{}", "application/json");
      return answer ? nlohmann::json::parse(answer->body) : nlohmann::json();
    });
  }

  testing::TempFolder home_;
  CatalogEnvironment env_ = vtx::testing::TestEnvironment(vtx::testing::NewCatalog(home_));
  TWorkerPeerList peers_;
  TWarList warnings_;
  NotificationBus bus_;
  std::string hash_;
  std::unique_ptr<ConsoleServer> console_;
};

TEST_F(ConsoleQuestionsHttpTest, TheStartingSessionAloneSeesAndAnswersTheQuestion) {
  Browser asker = SignIn(), other = SignIn();
  std::future<nlohmann::json> run = Start(asker);
  nlohmann::json rows = Questions(asker, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["title"], kQuestion.title);
  EXPECT_TRUE(Questions(other, 0).empty());
  const nlohmann::json yes = {{"id", rows[0]["id"]}, {"answer", "yes"}};
  EXPECT_EQ(AnswerStatus(other, yes), 422);
  EXPECT_EQ(AnswerStatus(asker, yes, false), 403);
  EXPECT_EQ(AnswerStatus(asker, {{"id", rows[0]["id"].get<int64_t>() + 1}, {"answer", "yes"}}),
            422);
  EXPECT_EQ(AnswerStatus(asker, yes), 200);
  EXPECT_EQ(run.get()["answer"], static_cast<int>(Answer::kYes));
}

TEST_F(ConsoleQuestionsHttpTest, SigningOutLeavesTheOperationWithoutAnAnswer) {
  Browser asker = SignIn();
  std::future<nlohmann::json> run = Start(asker);
  ASSERT_EQ(Questions(asker, 1).size(), 1u);
  auto out = asker.client->Post("/api/session/end", asker.headers, "{}", "application/json");
  ASSERT_TRUE(out && out->status == 200);
  EXPECT_EQ(run.get()["answer"], static_cast<int>(Answer::kNoAnswer));
}

}  // namespace
}  // namespace vtx
