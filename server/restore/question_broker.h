// Questions that a long operation asks whoever started it. The console shows them to that
// user; a run nobody watches (the offline tool, a scheduled job) gets kNoAnswer and each
// question says what it then does.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace vtx {

enum class Answer { kNoAnswer = 0, kYes, kNo };

struct Question {
  std::string title;
  std::string text;
};

class QuestionBroker {
 public:
  virtual ~QuestionBroker() = default;
  virtual Answer Ask(const Question& question) = 0;
};

class NobodyAnswers : public QuestionBroker {
 public:
  Answer Ask(const Question&) override { return Answer::kNoAnswer; }
};

// Makes the broker of one operation: its questions wait no longer than until `stop` is
// requested. Empty where nobody watches the operation.
using QuestionSource = std::function<std::unique_ptr<QuestionBroker>(std::stop_token stop)>;

}  // namespace vtx
