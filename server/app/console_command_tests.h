// "Przetestuj" of the command editor in the console: the single command goes to the station's
// connected worker, and the worker's output is kept, piece by piece, for the console session
// that asked, until its response window is closed. Each session has at most one test; the
// page reads the pieces that came since it last looked.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/net/notification_bus.h"
#include "server/net/remote_command.h"
#include "server/net/worker_peer.h"

namespace vtx {

// The output of one test, bounded: past the limits the oldest pieces go, and a reader learns
// how many it missed.
class ResponseBuffer {
 public:
  static constexpr size_t kMaxPieces = 2000;
  static constexpr size_t kMaxBytes = 1 << 20;

  struct Slice {
    std::vector<std::string> pieces;  // from the asked number on, as far as they are kept
    uint64_t next = 0;                // the number to ask from next time
    uint64_t missed = 0;              // pieces before the first one given that are gone
    RemoteCommandEnd end = RemoteCommandEnd::kRunning;
  };

  void Append(std::string piece);
  void Finish(RemoteCommandEnd end);
  Slice Since(uint64_t from) const;
  RemoteCommandEnd End() const;

 private:
  mutable std::mutex lock_;
  std::deque<std::string> pieces_;
  uint64_t first_ = 0;  // the number of pieces_.front()
  size_t bytes_ = 0;
  RemoteCommandEnd end_ = RemoteCommandEnd::kRunning;
};

class ConsoleCommandTests {
 public:
  static constexpr size_t kMaxTests = 16;

  ConsoleCommandTests(TWorkerPeerList& peers, NotificationBus& bus,
                      std::chrono::milliseconds wait = RemoteCommandSession::kDefaultWait);
  ~ConsoleCommandTests();
  ConsoleCommandTests(const ConsoleCommandTests&) = delete;
  ConsoleCommandTests& operator=(const ConsoleCommandTests&) = delete;

  // {"station", "command": {when, wait, command, parameters}} from the console session `owner`;
  // its earlier test ends. Answers {"test": number, "station": the caption}. Raises the
  // encoding errors and "Stacja robocza \"%S\" nie jest połączona.".
  nlohmann::json Start(const std::string& owner, const nlohmann::json& body);
  // {"pieces", "next", "missed", "end", "status"} of the session's test `test` from `from` on.
  nlohmann::json Output(const std::string& owner, uint64_t test, uint64_t from);
  // The response window was closed: the test stops waiting and its output goes.
  void Close(const std::string& owner, uint64_t test);

 private:
  struct Test {
    uint64_t id = 0;
    std::shared_ptr<ResponseBuffer> buffer;
    std::jthread follower;  // last: stops and ends before the buffer goes
  };

  std::unique_ptr<Test> TakeRoomFor(const std::string& owner);

  TWorkerPeerList& peers_;
  NotificationBus& bus_;
  const std::chrono::milliseconds wait_;
  std::mutex lock_;
  std::map<std::string, std::unique_ptr<Test>> tests_;  // by console session
  uint64_t next_id_ = 1;
};

}  // namespace vtx
