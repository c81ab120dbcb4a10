// The questions of operations started from the console go to the console session that started
// them, and only to it. An operation waits for its answer until the session answers, the
// operation is stopped, the session ends (signed out, idle too long), the console closes or
// the time limit passes; in all but the first case the answer is "no answer", and each
// question says what the operation then does.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/restore/question_broker.h"

namespace vtx {

class ConsoleQuestions {
 public:
  static constexpr std::chrono::milliseconds kAnswerLimit = std::chrono::minutes(15);
  // A session asked more than this at once gets no answer to the further ones: an operation
  // that asks without end cannot fill the page with boxes.
  static constexpr size_t kMaxPendingPerSession = 4;

  explicit ConsoleQuestions(std::chrono::milliseconds limit = kAnswerLimit);
  ~ConsoleQuestions();  // Close()
  ConsoleQuestions(const ConsoleQuestions&) = delete;
  ConsoleQuestions& operator=(const ConsoleQuestions&) = delete;

  // Brokers whose questions go to the session of that cookie token. They may outlive this
  // object: once it is closed they get no answer at once.
  QuestionSource SourceFor(const std::string& session);

  // {"questions": [{"id", "title", "text"}...]}: what waits for that session, oldest first.
  nlohmann::json Pending(const std::string& session) const;
  // Raises EVTXException for an id that is not a question waiting for that session.
  void Answer(const std::string& session, int64_t id, vtx::Answer answer);
  // {"id": n, "answer": "yes" | "no"} from the page.
  nlohmann::json AnswerFromConsole(const std::string& session, const nlohmann::json& body);

  // The questions of the sessions that `alive` no longer knows get no answer.
  void KeepSessions(const std::function<bool(const std::string& session)>& alive);
  void SessionEnded(const std::string& session);

  // Changes whenever a question comes or goes, so that the pages learn when to look.
  uint64_t Version() const;

  // Every waiting question gets no answer, and so does every later one.
  void Close();

 private:
  struct State;
  class Broker;
  std::shared_ptr<State> state_;
};

}  // namespace vtx
