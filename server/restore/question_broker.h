// Questions that a long operation asks whoever started it. The console shows them to that
// user; a run nobody watches (the offline tool, a scheduled job) gets kNoAnswer and each
// question says what it then does.
#pragma once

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

}  // namespace vtx
