#include "server/app/console_questions.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/errors.h"

namespace vtx {

struct ConsoleQuestions::State {
  struct Waiting {
    std::string session;
    Question question;
    std::optional<vtx::Answer> answer;
    bool released = false;  // its session ended
  };

  explicit State(std::chrono::milliseconds answer_limit) : limit(answer_limit) {}
  vtx::Answer Ask(const std::string& session, const Question& question, std::stop_token stop);
  size_t PendingOf(const std::string& session) const;
  void Release(const std::set<std::string>& ended);

  const std::chrono::milliseconds limit;
  mutable std::mutex lock;
  std::condition_variable_any changed;
  std::map<int64_t, Waiting> waiting;
  int64_t next_id = 1;
  uint64_t version = 0;
  bool closed = false;
};

namespace {

constexpr char kNotWaitingText[] = "To pytanie nie czeka już na odpowiedź.";

}  // namespace

class ConsoleQuestions::Broker : public QuestionBroker {
 public:
  Broker(std::shared_ptr<State> state, std::string session, std::stop_token stop)
      : state_(std::move(state)), session_(std::move(session)), stop_(std::move(stop)) {}
  vtx::Answer Ask(const Question& question) override {
    return state_->Ask(session_, question, stop_);
  }

 private:
  std::shared_ptr<State> state_;
  std::string session_;
  std::stop_token stop_;
};

size_t ConsoleQuestions::State::PendingOf(const std::string& session) const {
  size_t count = 0;
  for (const auto& [id, entry] : waiting)
    if (entry.session == session) ++count;
  return count;
}

vtx::Answer ConsoleQuestions::State::Ask(const std::string& session, const Question& question,
                                         std::stop_token stop) {
  std::unique_lock guard(lock);
  if (closed || stop.stop_requested() || PendingOf(session) >= kMaxPendingPerSession)
    return vtx::Answer::kNoAnswer;
  const int64_t id = next_id++;
  Waiting& entry = waiting[id];  // a map's elements stay where they are
  entry.session = session;
  entry.question = question;
  ++version;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  changed.wait_until(guard, stop, deadline,
                     [&] { return closed || entry.released || entry.answer.has_value(); });
  const vtx::Answer answer = entry.answer.value_or(vtx::Answer::kNoAnswer);
  waiting.erase(id);
  ++version;
  return answer;
}

void ConsoleQuestions::State::Release(const std::set<std::string>& ended) {
  if (ended.empty()) return;
  {
    std::lock_guard guard(lock);
    for (auto& [id, entry] : waiting)
      if (ended.contains(entry.session)) entry.released = true;
  }
  changed.notify_all();
}

ConsoleQuestions::ConsoleQuestions(std::chrono::milliseconds limit)
    : state_(std::make_shared<State>(limit)) {}

ConsoleQuestions::~ConsoleQuestions() {
  Close();
}

QuestionSource ConsoleQuestions::SourceFor(const std::string& session) {
  return [state = state_, session](std::stop_token stop) -> std::unique_ptr<QuestionBroker> {
    return std::make_unique<Broker>(state, session, std::move(stop));
  };
}

nlohmann::json ConsoleQuestions::Pending(const std::string& session) const {
  nlohmann::json rows = nlohmann::json::array();
  std::lock_guard guard(state_->lock);
  for (const auto& [id, entry] : state_->waiting)
    if (entry.session == session && !entry.answer && !entry.released)
      rows.push_back({{"id", id}, {"title", entry.question.title}, {"text", entry.question.text}});
  return {{"questions", rows}};
}

void ConsoleQuestions::Answer(const std::string& session, int64_t id, vtx::Answer answer) {
  {
    std::lock_guard guard(state_->lock);
    auto found = state_->waiting.find(id);
    // Another session's question is refused as an unknown one is: nobody learns of it.
    if (found == state_->waiting.end() || found->second.session != session ||
        found->second.answer || found->second.released)
      throw EVTXException(0, kNotWaitingText);
    found->second.answer = answer;
    ++state_->version;
  }
  state_->changed.notify_all();
}

nlohmann::json ConsoleQuestions::AnswerFromConsole(const std::string& session,
                                                   const nlohmann::json& body) {
  const nlohmann::json id = body.value("id", nlohmann::json());
  const std::string answer = body.value("answer", std::string());
  if (!id.is_number_integer() || (answer != "yes" && answer != "no"))
    throw EVTXException(0, "Niepoprawna odpowiedź na pytanie.");
  Answer(session, id.get<int64_t>(), answer == "yes" ? vtx::Answer::kYes : vtx::Answer::kNo);
  return nlohmann::json::object();
}

void ConsoleQuestions::KeepSessions(const std::function<bool(const std::string&)>& alive) {
  std::set<std::string> asking;
  {
    std::lock_guard guard(state_->lock);
    for (const auto& [id, entry] : state_->waiting) asking.insert(entry.session);
  }
  // Asked without the lock held: `alive` takes the sessions' own lock.
  std::set<std::string> ended;
  for (const std::string& session : asking)
    if (!alive(session)) ended.insert(session);
  state_->Release(ended);
}

void ConsoleQuestions::SessionEnded(const std::string& session) {
  state_->Release({session});
}

uint64_t ConsoleQuestions::Version() const {
  std::lock_guard guard(state_->lock);
  return state_->version;
}

void ConsoleQuestions::Close() {
  {
    std::lock_guard guard(state_->lock);
    state_->closed = true;
  }
  state_->changed.notify_all();
}

}  // namespace vtx
