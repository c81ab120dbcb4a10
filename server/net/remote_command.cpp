/*
 * Sends a command to a station's connected worker and follows its output until it closes. The
 * constructor subscribes to the response window and sends; Next takes pieces from that queue and
 * shows each to ResponseFrames, which judges by its head and tail whether more may come; Collect
 * repeats Next. An end read from the output is kept in frames_, a stop or lost connection in
 * ended_early_, which takes precedence. No lock guards these, so one session must not be read from
 * two threads at once.
 */
#include "server/net/remote_command.h"

#include <algorithm>

#include "common/packets/packet_kinds.h"
#include "common/settings_cipher.h"

namespace vtx {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks whether the worker is still connected.
constexpr std::chrono::milliseconds kConnectionCheck{250};

bool StartsWith(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  // The size check comes first because the unsigned subtraction would wrap for a text shorter than
  // the tail.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

RemoteCommandEnd ResponseFrames::Take(std::string_view piece) {
  // The first end stays: later pieces cannot turn a failure into a completion.
  if (end_ != RemoteCommandEnd::kRunning) return end_;
  switch (stage_) {
    case Stage::kHead:
      if (StartsWith(piece, kOutputCommandHead)) {
        stage_ = Stage::kCommand;
        // The head and the closing frame may arrive in one piece.
        if (EndsWith(piece, kOutputCommandTail)) end_ = RemoteCommandEnd::kCompleted;
      } else if (StartsWith(piece, kOutputMapHead)) {
        stage_ = Stage::kMapping;
      } else {
        end_ = RemoteCommandEnd::kFailed;
      }
      break;
    case Stage::kCommand:
      if (EndsWith(piece, kOutputCommandTail)) end_ = RemoteCommandEnd::kCompleted;
      break;
    case Stage::kMapping:
      // One piece after the mapping's head decides the outcome; nothing keeps this stage running.
      end_ = EndsWith(piece, kOutputMapTail) ? RemoteCommandEnd::kCompleted
                                             : RemoteCommandEnd::kFailed;
      break;
  }
  return end_;
}

RemoteCommandSession::RemoteCommandSession(TWorkerPeerList& peers, NotificationBus& bus,
                                           std::string_view station, const TCommand& command)
    : peers_(peers) {
  // Done before anything else, so an encoding error is raised before a window is subscribed or a
  // packet sent.
  const std::string enciphered = EncryptSettingText(EncodeCommand(command), kKeyNone, true);
  WorkerPeerRef peer = peers.Get(station);
  station_ = peer->Name();
  peer_id_ = peer->Id();
  // Listening starts before the command goes, so that no piece of its output is missed.
  subscription_ = bus.Subscribe(ResponseWindowKey(station_));
  peer->Send(BuildExecCommand(enciphered));
}

bool RemoteCommandSession::PeerStillConnected() const {
  WorkerPeerRef peer = peers_.Find(station_);
  // A worker that reconnected under the same name has another id, so it does not count as this
  // session's worker.
  return peer && peer->Id() == peer_id_;
}

std::optional<std::string> RemoteCommandSession::Next(std::chrono::milliseconds wait,
                                                      std::stop_token stop) {
  const Clock::time_point until = Clock::now() + wait;
  while (End() == RemoteCommandEnd::kRunning) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Nothing is recorded as an end here, so End() stays kRunning and the caller may call Next
    // again.
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    // Waits in slices to notice a lost connection: a silent 600 ms wait pops for about 250, 250
    // and 100 ms, with a check after each.
    std::optional<Notification> n =
        subscription_->Queue().Pop(std::min(left, kConnectionCheck), stop);
    if (n) {
      // Output of an earlier connection of the station belongs to another test.
      if (n->number != kNotifyCommandOutput || n->peer_id != peer_id_) continue;
      std::string piece(n->data.begin(), n->data.end());
      // The closing piece is still returned; the next call then finds the output ended and gives
      // nothing.
      frames_.Take(piece);
      return piece;
    }
    // Reached only when Pop came back empty, so pieces it found queued are handed out before a
    // stop or disconnection ends the session.
    if (stop.stop_requested()) {
      ended_early_ = RemoteCommandEnd::kStopped;
    } else if (!PeerStillConnected()) {
      ended_early_ = RemoteCommandEnd::kDisconnected;
    }
  }
  return std::nullopt;
}

RemoteCommandResult RemoteCommandSession::Collect(std::chrono::milliseconds wait,
                                                  std::stop_token stop) {
  RemoteCommandResult result;
  // One deadline covers all pieces; a steady trickle of output does not extend it.
  const Clock::time_point until = Clock::now() + wait;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    std::optional<std::string> piece =
        Next(std::max(left, std::chrono::milliseconds::zero()), stop);
    if (piece) {
      result.lines.push_back(std::move(*piece));
      continue;
    }
    // The time-out is noted only in the result; the session itself stays kRunning.
    result.end = End() == RemoteCommandEnd::kRunning ? RemoteCommandEnd::kTimedOut : End();
    return result;
  }
}

}  // namespace vtx
