#include "server/app/console_command_tests.h"

#include <utility>

#include "base/errors.h"
#include "base/strings.h"
#include "server/app/console_worker_pages.h"

namespace vtx {
namespace {

using Clock = std::chrono::steady_clock;

const char* EndName(RemoteCommandEnd end) {
  switch (end) {
    case RemoteCommandEnd::kRunning:
      return "running";
    case RemoteCommandEnd::kCompleted:
      return "completed";
    case RemoteCommandEnd::kFailed:
      return "failed";
    case RemoteCommandEnd::kTimedOut:
      return "timed_out";
    case RemoteCommandEnd::kStopped:
      return "stopped";
    case RemoteCommandEnd::kDisconnected:
      return "disconnected";
  }
  return "running";
}

// What the window says under the output once it has ended in a way the output does not show.
const char* EndStatus(RemoteCommandEnd end) {
  switch (end) {
    case RemoteCommandEnd::kTimedOut:
      return "Upłynął czas oczekiwania na wynik polecenia.";
    case RemoteCommandEnd::kDisconnected:
      return "Połączenie ze stacją roboczą zostało przerwane przed zakończeniem polecenia.";
    default:
      return "";
  }
}

TCommand TestedCommand(const nlohmann::json& body) {
  return CommandFromConsole(body.value("command", nlohmann::json::object()));
}

void Follow(RemoteCommandSession& session, ResponseBuffer& buffer, std::chrono::milliseconds wait,
            std::stop_token stop) {
  const Clock::time_point until = Clock::now() + wait;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    std::optional<std::string> piece = session.Next(left, stop);
    if (!piece) break;
    buffer.Append(std::move(*piece));
  }
  const RemoteCommandEnd end = session.End();
  buffer.Finish(end == RemoteCommandEnd::kRunning ? RemoteCommandEnd::kTimedOut : end);
}

}  // namespace

void ResponseBuffer::Append(std::string piece) {
  if (piece.size() > kMaxBytes) piece.resize(kMaxBytes);
  std::lock_guard guard(lock_);
  bytes_ += piece.size();
  pieces_.push_back(std::move(piece));
  while (pieces_.size() > kMaxPieces || bytes_ > kMaxBytes) {
    bytes_ -= pieces_.front().size();
    pieces_.pop_front();
    ++first_;
  }
}

void ResponseBuffer::Finish(RemoteCommandEnd end) {
  std::lock_guard guard(lock_);
  if (end_ == RemoteCommandEnd::kRunning) end_ = end;
}

ResponseBuffer::Slice ResponseBuffer::Since(uint64_t from) const {
  std::lock_guard guard(lock_);
  Slice slice;
  const uint64_t start = std::max(from, first_);
  slice.missed = start - from;
  for (uint64_t i = start; i < first_ + pieces_.size(); ++i)
    slice.pieces.push_back(pieces_[static_cast<size_t>(i - first_)]);
  slice.next = std::max(from, first_ + pieces_.size());
  slice.end = end_;
  return slice;
}

RemoteCommandEnd ResponseBuffer::End() const {
  std::lock_guard guard(lock_);
  return end_;
}

ConsoleCommandTests::ConsoleCommandTests(TWorkerPeerList& peers, NotificationBus& bus,
                                         std::chrono::milliseconds wait)
    : peers_(peers), bus_(bus), wait_(wait) {}

ConsoleCommandTests::~ConsoleCommandTests() {
  std::map<std::string, std::unique_ptr<Test>> ending;
  {
    std::lock_guard guard(lock_);
    ending.swap(tests_);
  }
}

std::unique_ptr<ConsoleCommandTests::Test> ConsoleCommandTests::TakeRoomFor(
    const std::string& owner) {
  std::unique_ptr<Test> gone;
  if (auto own = tests_.find(owner); own != tests_.end()) {
    gone = std::move(own->second);
    tests_.erase(own);
    return gone;
  }
  if (tests_.size() < kMaxTests) return gone;
  // The room of a test that has ended, or else none.
  for (auto it = tests_.begin(); it != tests_.end(); ++it) {
    if (it->second->buffer->End() == RemoteCommandEnd::kRunning) continue;
    gone = std::move(it->second);
    tests_.erase(it);
    return gone;
  }
  throw EVTXBase("Zbyt wiele testów poleceń jest w toku. Spróbuj ponownie za chwilę.");
}

nlohmann::json ConsoleCommandTests::Start(const std::string& owner, const nlohmann::json& body) {
  if (!body.contains("station") || !body["station"].is_string())
    throw EVTXBase("Niepoprawne zapytanie: brak nazwy stacji.");
  const std::string station = body["station"].get<std::string>();
  const TCommand command = TestedCommand(body);
  {
    std::unique_ptr<Test> gone;
    std::lock_guard guard(lock_);
    gone = TakeRoomFor(owner);
  }  // the earlier test ends here, outside the lock
  // Sending may wait for the worker's connection: other sessions' windows are not held up.
  auto session = std::make_shared<RemoteCommandSession>(peers_, bus_, station, command);
  auto test = std::make_unique<Test>();
  test->buffer = std::make_shared<ResponseBuffer>();
  test->follower =
      std::jthread([session, buffer = test->buffer, wait = wait_](std::stop_token stop) {
        Follow(*session, *buffer, wait, stop);
      });
  std::unique_ptr<Test> replaced;  // one the same session started meanwhile
  std::lock_guard guard(lock_);
  test->id = next_id_++;
  nlohmann::json answer = {{"test", test->id}, {"station", session->Station()}};
  replaced = std::exchange(tests_[owner], std::move(test));
  return answer;
}

nlohmann::json ConsoleCommandTests::Output(const std::string& owner, uint64_t test, uint64_t from) {
  std::shared_ptr<ResponseBuffer> buffer;
  {
    std::lock_guard guard(lock_);
    auto it = tests_.find(owner);
    if (it == tests_.end() || it->second->id != test)
      throw EVTXBase("Brak wyniku tego testu polecenia: okno odpowiedzi zostało zamknięte.");
    buffer = it->second->buffer;
  }
  const ResponseBuffer::Slice slice = buffer->Since(from);
  return {{"pieces", slice.pieces},
          {"next", slice.next},
          {"missed", slice.missed},
          {"end", EndName(slice.end)},
          {"status", EndStatus(slice.end)}};
}

void ConsoleCommandTests::Close(const std::string& owner, uint64_t test) {
  std::unique_ptr<Test> gone;
  std::lock_guard guard(lock_);
  auto it = tests_.find(owner);
  if (it == tests_.end() || it->second->id != test) return;
  gone = std::move(it->second);
  tests_.erase(it);
}

}  // namespace vtx
