/*
 * Runs one packet's work on its own thread and tells waiters when it has ended. Start launches
 * Execute, which calls Dispatch to choose the job by packet kind and turns a failure into a report
 * to the server or, failing that, to the local log. Whatever the outcome, Execute then empties the
 * packet and sets the finished flag that Finished and WaitFinished read.
 */
#include "worker/packet_task.h"

#include <cxxabi.h>

#include <chrono>
#include <memory>
#include <typeinfo>

#include "base/errors.h"
#include "base/text_format.h"
#include "common/packets/packet_kinds.h"
#include "platform/socket.h"
#include "worker/backup_job.h"
#include "worker/connection_jobs.h"
#include "worker/folder_list_job.h"
#include "worker/session.h"

namespace vtx::worker {

std::string ExceptionClassName(const std::exception& error) {
  // typeid on a reference to a polymorphic type gives the class actually thrown, not
  // std::exception.
  const char* mangled = typeid(error).name();
  int status = 0;
  // The demangler allocates its result with malloc, so it must be released with free. If
  // demangling fails, the mangled name is used.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Keeps what follows the last "::", so "std::runtime_error" becomes "runtime_error".
  size_t scope = name.rfind("::");
  return scope == std::string::npos ? name : name.substr(scope + 2);
}

// The kind is copied out because Execute empties the packet at its end, while Kind() may still be
// asked later. It is read from packet_, the member, since the parameter has been moved from by
// then.
TPacketTask::TPacketTask(TClientTask& session, TKtPacket packet)
    : session_(session), packet_(std::move(packet)), kind_(packet_.Kind()) {}

// Blocks until the job ends, so a job that ignores its stop token holds up the destruction. A task
// that was never started has no thread to join.
TPacketTask::~TPacketTask() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void TPacketTask::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

bool TPacketTask::WaitFinished(int64_t ms) {
  std::unique_lock guard(finished_lock_);
  // The predicate covers spurious wake-ups and a job that ended before the call, which returns
  // true at once.
  return finished_wake_.wait_for(guard, std::chrono::milliseconds(ms),
                                 [this] { return finished_.load(); });
}

void TPacketTask::Execute(std::stop_token stop) {
  try {
    Dispatch(stop);
  } catch (const ENetworkError&) {
    // The session notices a broken connection by itself and connects again.
  } catch (const std::exception& error) {
    // An exception that left the thread function would end the whole process, so it becomes a
    // report here.
    ReportFailure(error);
  }
  packet_ = TKtPacket();
  {
    // The flag changes under the lock so that a waiter can't check it, miss the notification and
    // then sleep until its timeout.
    std::lock_guard guard(finished_lock_);
    finished_ = true;
  }
  finished_wake_.notify_all();
}

void TPacketTask::Dispatch(std::stop_token stop) {
  // While a new program is being installed, nothing else may start.
  if (session_.JobSlot() == kJobSlotUpgrade) return;
  switch (kind_) {
    case qpiBackUP:
      return RunBackupJob(session_, packet_, stop);
    case qpiTime:
      return ServerTimeJob(session_, packet_);
    case qpi_internal_ServerTimeRequest:
      return session_.Client().SendPacket(BuildTimeRequest());
    case qpi_internal_SendNoop:
      return KeepAliveJob(session_, stop);
    case qpi_internal_RunOnStart:
      return RunGroupJob(session_, packet_, stop);
    case qpiSETCONNECTION:
      return session_.Client().Disconnect();
    case qpiCANCEL:
      return CancelJob(session_);
    case qpiSettings:
      return SettingsJob(session_, packet_);
    case qpiExecCommand:
      return RemoteCommandJob(session_, packet_, stop);
    case qpiFile:
      return session_.WriteRestorePiece(ReadRestorePiece(packet_));
    case qpiFatList:
      return FolderListJob(session_, packet_, stop);
    default:
      // Caught in Execute, so an unknown kind is reported like a failed job.
      throw EVTXException(kLevelError, kUnknownKindText);
  }
}

void TPacketTask::ReportFailure(const std::exception& error) {
  std::string kind = PacketKindName(kind_);
  if (session_.Client().SendMessage(kLevelError, FormatText(kJobFailedText, {kind, error.what()})))
    return;
  // No one to tell on the server: the worker's own log keeps it.
  if (session_.Services().log)
    session_.Services().log(
        kLevelError, FormatText(kJobCriticalText, {kind, ExceptionClassName(error), error.what()}));
}

}  // namespace vtx::worker
