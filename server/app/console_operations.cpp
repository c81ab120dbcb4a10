#include "server/app/console_operations.h"

#include <algorithm>
#include <cmath>

#include "base/errors.h"
#include "base/text_format.h"
#include "server/app/console_progress.h"

namespace vtx {

void OperationProgress::Update(const std::string& message, int part, int overall) {
  std::lock_guard guard(lock_);
  if (overall >= 0) state_.overall = std::min(overall, 100);
  state_.part = part;
  if (!state_.cancelling) state_.message = message;
}

void OperationProgress::SetPart(int part) {
  std::lock_guard guard(lock_);
  state_.part = part;
}

bool OperationProgress::Step() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, stop_, [this] { return !state_.paused; });
  return !stop_.stop_requested();
}

ConsoleOperations::~ConsoleOperations() {
  std::map<int64_t, std::shared_ptr<Operation>> operations;
  {
    std::lock_guard guard(lock_);
    operations.swap(operations_);
  }
  for (auto& [id, operation] : operations) operation->thread.request_stop();
  operations.clear();  // joins each thread
}

nlohmann::json ConsoleOperations::Start(const std::string& kind, const std::string& title,
                                        Work work) {
  auto operation = std::make_shared<Operation>();
  OperationProgress& progress = operation->progress;
  progress.state_.kind = kind;
  progress.state_.title = title;
  progress.state_.started = now_();
  // The thread is there before the operation can be found, so that nobody else ever sees the
  // thread object while it is being set.
  operation->thread = std::jthread([&progress, work = std::move(work)](std::stop_token stop) {
    nlohmann::json result;
    std::string failure;
    {
      std::lock_guard guard(progress.lock_);
      progress.stop_ = stop;
    }
    try {
      result = work(progress);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    std::lock_guard guard(progress.lock_);
    progress.state_.done = true;
    progress.state_.paused = false;
    progress.state_.result = std::move(result);
    progress.state_.failure = std::move(failure);
    progress.changed_.notify_all();
  });
  int64_t id;
  {
    std::lock_guard guard(lock_);
    ForgetOldFinished();
    id = next_id_++;
    operations_[id] = operation;
  }
  {
    std::unique_lock guard(progress.lock_);
    progress.changed_.wait_for(guard, kQuietStart, [&] { return progress.state_.done; });
  }
  return Status(id);
}

bool ConsoleOperations::Running(const std::string& kind) {
  std::lock_guard guard(lock_);
  return std::any_of(operations_.begin(), operations_.end(), [&](const auto& entry) {
    std::lock_guard state_guard(entry.second->progress.lock_);
    return entry.second->progress.state_.kind == kind && !entry.second->progress.state_.done;
  });
}

std::shared_ptr<ConsoleOperations::Operation> ConsoleOperations::Find(int64_t id) {
  std::lock_guard guard(lock_);
  auto found = operations_.find(id);
  if (found == operations_.end()) throw EVTXBase("Operacja już się zakończyła lub nie istnieje.");
  return found->second;
}

void ConsoleOperations::ForgetOldFinished() {
  size_t finished = 0;
  for (auto it = operations_.rbegin(); it != operations_.rend(); ++it) {
    std::lock_guard guard(it->second->progress.lock_);
    if (it->second->progress.state_.done) ++finished;
  }
  for (auto it = operations_.begin(); it != operations_.end() && finished > kKeptFinished;) {
    bool done;
    {
      std::lock_guard guard(it->second->progress.lock_);
      done = it->second->progress.state_.done;
    }
    if (!done) {
      ++it;
      continue;
    }
    it = operations_.erase(it);
    --finished;
  }
}

nlohmann::json ConsoleOperations::Status(int64_t id) {
  std::shared_ptr<Operation> operation = Find(id);
  OperationProgress& progress = operation->progress;
  std::lock_guard guard(progress.lock_);
  const OperationProgress::State& s = progress.state_;
  const int64_t elapsed = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(now_() - s.started).count());
  nlohmann::json status = {{"id", id},
                           {"title", s.title},
                           {"overall", s.overall ? nlohmann::json(*s.overall) : nullptr},
                           {"part", s.part},
                           {"message", s.message},
                           {"elapsed", ClockText(elapsed)},
                           {"remaining", EstimateText(s.overall, elapsed)},
                           {"paused", s.paused},
                           {"cancelling", s.cancelling},
                           {"done", s.done}};
  if (s.done && s.failure.empty()) status["result"] = s.result;
  if (s.done && !s.failure.empty()) status["failure"] = s.failure;
  return status;
}

void ConsoleOperations::Cancel(int64_t id) {
  std::shared_ptr<Operation> operation = Find(id);
  {
    std::lock_guard guard(operation->progress.lock_);
    if (operation->progress.state_.done) return;
    operation->progress.state_.cancelling = true;
    operation->progress.state_.paused = false;
    operation->progress.state_.message = "Trwa kończenie operacji...";
  }
  operation->thread.request_stop();
}

void ConsoleOperations::Pause(int64_t id, bool paused) {
  std::shared_ptr<Operation> operation = Find(id);
  std::lock_guard guard(operation->progress.lock_);
  if (operation->progress.state_.done || operation->progress.state_.cancelling) return;
  operation->progress.state_.paused = paused;
  operation->progress.changed_.notify_all();
}

}  // namespace vtx
