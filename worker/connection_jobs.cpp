/*
 * Carries out the connection's small jobs on a session: the keep-alive loop runs until the session
 * stops, the others handle one packet or request and return. The two command jobs build a
 * CommandRunner for the call over a SessionCommandSink, which turns results into messages and
 * packets on the session's client.
 */
#include "worker/connection_jobs.h"

#include "base/date_time.h"
#include "base/errors.h"
#include "base/text_format.h"
#include "common/commands.h"
#include "common/packets/packet_errors.h"
#include "common/packets/packet_kinds.h"
#include "platform/socket.h"
#include "worker/session.h"

namespace vtx::worker {

void SessionCommandSink::Message(int32_t level, const std::string& text) {
  session_.Client().SendMessage(level, text);
}

void SessionCommandSink::Output(const std::string& text) {
  if (text.empty()) return;
  session_.Client().SendPacket(BuildExecCommand(text));
}

void KeepAliveJob(TClientTask& session, std::stop_token stop) {
  const TKtPacket noop = BuildNoop();
  TVTXTCPClient& client = session.Client();
  while (!stop.stop_requested() && session.Pause(kKeepAliveStepMs)) {
    // Nothing before the first registration has gone out, and nothing while the line carries
    // other packets.
    std::optional<int64_t> last = client.LastSendTick();
    // With the last send at tick 1000 nothing goes out until the clock passes 21000. The check
    // comes about every 2 s, so the silence can last some 22 s.
    if (!last || client.Now() - kKeepAliveSilenceMs <= *last) continue;
    try {
      client.SendPacket(noop);
    } catch (const ENetworkError&) {
      // A failed send does not end the job: the loop waits RESENDINTERVAL and then checks again.
      session.Pause(session.Settings().RESENDINTERVAL);
    }
  }
}

void ServerTimeJob(TClientTask& session, const TKtPacket& packet) {
  int64_t unix_ms = SystemTimeToUnix(ReadTimeAnswer(packet));
  // Checked before the clock service is used, so an unusable time changes nothing.
  if (unix_ms < 0) throw EKTPInvalidParameter(FormatText("Parametr %D nie jest poprawny.", {0}));
  SessionServices& services = session.Services();
  std::string reason = services.clock.ReasonToLeaveAlone();
  // An empty reason means that the clock may be set.
  if (!reason.empty()) {
    if (services.log)
      services.log(kLevelInformation, "Zegar systemowy pozostawiono bez zmian (" + reason + ").");
    return;
  }
  services.clock.Set(unix_ms);
  if (services.log)
    services.log(kLevelInformation, "Ustawiono zegar systemowy według czasu serwera.");
}

void SettingsJob(TClientTask& session, const TKtPacket& packet) {
  session.AcceptSettings(ReadSettings(packet));
}

void CancelJob(TClientTask& session) {
  std::atomic<bool>& cancel = session.CancelFlag();
  // A repeated cancel, or one outside a backup, sends no message but still sets the flag.
  if (session.JobSlot() == kJobSlotBackup && !cancel.load())
    session.Client().SendMessage(kLevelInformation, kCancellingText);
  cancel = true;
}

void RunGroupJob(TClientTask& session, const TKtPacket& packet, std::stop_token stop) {
  // The results go to the server's log, so the first connection gets a short while to come up.
  for (int64_t waited = 0; waited < kStartCommandsWaitMs && !session.Client().Connected();
       waited += kConnectionPollMs) {
    if (!session.Pause(kConnectionPollMs)) return;
  }
  // Reached after at most 100 polls of 100 ms, connected or not: a missing connection delays the
  // commands but does not prevent them.
  SessionCommandSink sink(session);
  CommandRunner runner(session.Services().mounter, session.Mappings(), sink, stop);
  std::string task = session.CurrentTaskName();
  runner.RunGroup(ReadRunOnStart(packet), session.CommandText(),
                  task.empty() ? kUnknownTaskName : task);
}

void RemoteCommandJob(TClientTask& session, const TKtPacket& packet, std::stop_token stop) {
  SessionCommandSink sink(session);
  CommandRunner runner(session.Services().mounter, session.Mappings(), sink, stop);
  std::string task = session.CurrentTaskName();
  runner.RemoteCommand(ReadExecCommand(packet), task.empty() ? kUnknownTaskName : task);
}

}  // namespace vtx::worker
