// The small jobs that belong to the connection itself: keep-alive, the server's time, settings,
// cancel, and the commands that the server sends or the session runs at start.
#pragma once

#include <stop_token>
#include <string>

#include "common/packets/packet.h"
#include "worker/command_runner.h"

namespace vtx::worker {

class TClientTask;

inline constexpr int64_t kKeepAliveStepMs = 2000;
inline constexpr int64_t kKeepAliveSilenceMs = 20000;
inline constexpr int64_t kStartCommandsWaitMs = 10000;
inline constexpr int64_t kConnectionPollMs = 100;
inline constexpr char kCancellingText[] = "Trwa anulowanie zadania...";
inline constexpr char kSettingsNotStoredText[] =
    "Nie można zapisać ustawień przekazanych przez serwer. Powód: %S (%D)";

// Sends qpiNOOP whenever the line has been silent for 20 s, until the session ends.
void KeepAliveJob(TClientTask& session, std::stop_token stop);
// qpiTime from the server: sets the clock when this machine lets the worker do it.
void ServerTimeJob(TClientTask& session, const TKtPacket& packet);
// qpiSettings.
void SettingsJob(TClientTask& session, const TKtPacket& packet);
// qpiCANCEL.
void CancelJob(TClientTask& session);
// The command group named by the internal packet (the start-up commands).
void RunGroupJob(TClientTask& session, const TKtPacket& packet, std::stop_token stop);
// qpiExecCommand from the server.
void RemoteCommandJob(TClientTask& session, const TKtPacket& packet, std::stop_token stop);

// Results of commands go to the server: messages for its log, output for its command window.
class SessionCommandSink : public CommandSink {
 public:
  explicit SessionCommandSink(TClientTask& session) : session_(session) {}
  void Message(int32_t level, const std::string& text) override;
  void Output(const std::string& text) override;

 private:
  TClientTask& session_;
};

}  // namespace vtx::worker
