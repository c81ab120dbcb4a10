// The remote test of a command ("Przetestuj" for a station): the command goes to the station's
// connected worker as qpiExecCommand, and the worker's output comes back piece by piece through
// the station's response window on the notification bus. A session follows one such test for
// whoever shows it (the console's response window, a test, a tool).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/commands.h"
#include "server/net/notification_bus.h"
#include "server/net/worker_peer.h"

namespace vtx {

// How far a remote command's output has come.
enum class RemoteCommandEnd {
  kRunning,       // no closing frame yet
  kCompleted,     // the closing frame of a command or of a mapping came
  kFailed,        // the worker sent the text of a failure instead of the command's frame
  kTimedOut,      // nothing closed the output within the wait
  kStopped,       // the caller asked to stop waiting
  kDisconnected,  // the worker's connection ended (or was replaced) before the output closed
};

// Follows the framing of the output pieces: a piece that opens neither a command nor a mapping
// is a failure's text; a mapping's head is followed by its closing frame or by a failure's
// text; a command's output ends with its closing frame. A command that fails after its head
// sends no closing frame, so only the wait ends it.
class ResponseFrames {
 public:
  RemoteCommandEnd Take(std::string_view piece);
  RemoteCommandEnd End() const { return end_; }

 private:
  enum class Stage { kHead, kCommand, kMapping };
  Stage stage_ = Stage::kHead;
  RemoteCommandEnd end_ = RemoteCommandEnd::kRunning;
};

struct RemoteCommandResult {
  std::vector<std::string> lines;  // the output pieces in the order they came
  RemoteCommandEnd end = RemoteCommandEnd::kRunning;
};

class RemoteCommandSession {
 public:
  // The worker runs a command with the wait flag for at most 100 s.
  static constexpr std::chrono::milliseconds kDefaultWait{110000};

  // Encodes the command, enciphers it under "NONE", listens to the station's response window
  // and sends the command to the station's connected worker, whose entry is released at once.
  // Raises the encoding errors and EWPLPeerNotExists "Stacja robocza \"%S\" nie jest
  // połączona." for a station without a connected worker.
  RemoteCommandSession(TWorkerPeerList& peers, NotificationBus& bus, std::string_view station,
                       const TCommand& command);
  RemoteCommandSession(const RemoteCommandSession&) = delete;
  RemoteCommandSession& operator=(const RemoteCommandSession&) = delete;

  // The station's name as its worker registered it (the response window's caption).
  const std::string& Station() const { return station_; }

  // The next output piece, waiting up to `wait`; nothing when none came, when the output has
  // closed, when a stop was requested or when the connection ended (End() then tells which).
  std::optional<std::string> Next(std::chrono::milliseconds wait, std::stop_token stop = {});
  // kRunning while the output may go on (a wait that passed does not end it).
  RemoteCommandEnd End() const { return ended_early_.value_or(frames_.End()); }

  // Every piece until the output closes, `wait` passes, `stop` is requested or the connection
  // ends.
  RemoteCommandResult Collect(std::chrono::milliseconds wait = kDefaultWait,
                              std::stop_token stop = {});

 private:
  bool PeerStillConnected() const;

  TWorkerPeerList& peers_;
  std::string station_;
  uint64_t peer_id_ = 0;
  std::unique_ptr<Subscription> subscription_;
  ResponseFrames frames_;
  std::optional<RemoteCommandEnd> ended_early_;  // a stop or a disconnection
};

}  // namespace vtx
