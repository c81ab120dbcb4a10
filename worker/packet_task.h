// One job thread per packet: a received packet, or an internal one the worker builds to run
// its own work (keep-alive, the server's time, the start-up commands). The job owns its packet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/packets/packet.h"

namespace vtx::worker {

class TClientTask;

inline constexpr char kJobFailedText[] = "Błąd obsługi pakietu %S. Powód: %S";
inline constexpr char kJobCriticalText[] =
    "Podczas obsługi pakietu %S wystąpił błąd krytyczny.\r\nTyp błędu: %S.\r\nPowód: %S.";
inline constexpr char kUnknownKindText[] = "Nieznany rodzaj pakietu.";

class TPacketTask {
 public:
  TPacketTask(TClientTask& session, TKtPacket packet);
  ~TPacketTask();
  TPacketTask(const TPacketTask&) = delete;
  TPacketTask& operator=(const TPacketTask&) = delete;

  void Start();
  void RequestStop() { thread_.request_stop(); }
  bool Finished() const { return finished_.load(); }
  // Waits up to `ms` for the job to end; true when it has ended.
  bool WaitFinished(int64_t ms);
  int32_t Kind() const { return kind_; }

 private:
  void Execute(std::stop_token stop);
  void Dispatch(std::stop_token stop);
  void ReportFailure(const std::exception& error);

  TClientTask& session_;
  TKtPacket packet_;
  int32_t kind_;
  std::mutex finished_lock_;
  std::condition_variable finished_wake_;
  std::atomic<bool> finished_{false};
  std::jthread thread_;
};

// The class name of an exception, as a report names the kind of failure.
std::string ExceptionClassName(const std::exception& error);

}  // namespace vtx::worker
