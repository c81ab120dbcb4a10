// The worker's session, TClientTask: one thread that keeps the one connection to the server. It
// reads the local settings, connects and reconnects, registers the station, reads packets and hands
// each one to a job thread of its own. It also holds what every job shares: the current settings,
// the job slot, the cancel flag and the mappings list.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/packets/packet.h"
#include "common/packets/worker_settings.h"
#include "platform/ini_file.h"
#include "platform/mounter.h"
#include "platform/system_clock.h"
#include "worker/mapping_list.h"
#include "worker/restore_writer.h"
#include "worker/tcp_client.h"

namespace vtx::worker {

// The job slot: only one backup or upgrade at a time.
inline constexpr int32_t kJobSlotStarting = 0;
inline constexpr int32_t kJobSlotIdle = 5;
inline constexpr int32_t kJobSlotBackup = 10;
inline constexpr int32_t kJobSlotUpgrade = 20;

inline constexpr char kEmergencyModeText[] =
    "VTX Worker działa w trybie awaryjnym. Spróbuj zrestartować stację roboczą lub ręcznie "
    "przeinstalować oprogramowanie.";

// The worker's own log, where the program has no one to show a message to (the journal or
// standard error).
using WorkerLog = std::function<void(int32_t level, const std::string& text)>;

struct SessionOptions {
  std::string ini_path;
  std::string computer_name;
  std::string version;
  bool service_mode = false;
  // Called on the session thread when it ends, so the host loop wakes up.
  std::function<void()> on_end;
};

struct SessionServices {
  Mounter& mounter;
  SystemClock& clock;
  WorkerLog log;
};

class TPacketTask;

class TClientTask {
 public:
  TClientTask(SessionOptions options, SessionServices services, TickSource ticks = MonotonicTicks);
  ~TClientTask();
  TClientTask(const TClientTask&) = delete;
  TClientTask& operator=(const TClientTask&) = delete;

  void Start();
  // Sets the cancel flag, ends the session loop and the connection; the thread then waits for
  // the jobs and ends.
  void Stop();
  bool Ended() const { return ended_.load(); }
  void Join();
  // The message of the failure that ended the session, or empty.
  std::string FatalError() const;

  // Asks the server for its time, unless start-up has not finished or the last request is less
  // than 3 s ago.
  void RequestServerTime();

  // What jobs share.
  TVTXTCPClient& Client() { return client_; }
  bool Terminated() const { return stop_source_.stop_requested(); }
  std::stop_token StopToken() const { return stop_source_.get_token(); }
  int32_t JobSlot() const;
  void SetJobSlot(int32_t value);
  // Sets the slot to `value` when it holds `expected`; answers the slot's earlier value.
  int32_t CompareSetJobSlot(int32_t value, int32_t expected);
  std::atomic<bool>& CancelFlag() { return cancel_; }
  TWorkerSettings Settings() const;
  // The job priority alone: the throttle asks for it at every file, and the whole settings
  // carry the command list.
  int32_t Priority() const;
  std::string CommandText() const;
  // The task of the backup that runs, or empty.
  std::string CurrentTaskName() const;
  void SetCurrentTaskName(std::string name);
  // When the backup throttle last slept (ms of the client's clock); one value for all jobs.
  std::atomic<int64_t>& LastThrottleSleep() { return last_throttle_sleep_; }
  MappingList& Mappings() { return mappings_; }
  const SessionOptions& Options() const { return options_; }
  SessionServices& Services() { return services_; }
  const std::string& StationName() const { return station_name_; }
  // Waits up to `ms`; false when the session is stopping.
  bool Pause(int64_t ms) const;

  // Takes settings that the server sent (qpiSettings); see the job for the rules.
  void AcceptSettings(const TWorkerSettings& received);

  // Starts a job thread for the packet; the job owns the packet. The session lets go of the
  // job once it has finished, from whichever thread starts the next job, so a caller that
  // still looks at it keeps its own share.
  std::shared_ptr<TPacketTask> StartJob(TKtPacket packet);
  int JobCount() const;

  // One restored piece at a time: the pieces of a file follow each other.
  void WriteRestorePiece(const RestorePiece& piece);
  // The list of restored files to swap at the next start, in the worker's home.
  std::string PendingRenamesPath() const;

 private:
  void Execute(std::stop_token stop);
  void StartUp();
  void Pass(std::stop_token stop);
  void ConnectAndRegister(std::stop_token stop);
  void EndSession();
  void DropConnection(int32_t level, const std::string& text);
  void ReapJobs();
  int32_t ReconnectInterval() const;

  SessionOptions options_;
  SessionServices services_;
  IniFile ini_;
  TVTXTCPClient client_;
  MappingList mappings_;
  std::string station_name_;
  int32_t max_packet_size_ = 0;
  int32_t pass_length_ = 0;  // the length of the packet the current pass reads
  TKtPacket registration_;

  mutable std::mutex settings_lock_;
  TWorkerSettings settings_;
  std::string command_text_;

  mutable std::mutex slot_lock_;
  int32_t job_slot_ = kJobSlotStarting;
  std::atomic<bool> cancel_{false};
  std::atomic<int64_t> last_time_request_{INT64_MIN};
  std::atomic<int64_t> last_throttle_sleep_{INT64_MIN};
  mutable std::mutex task_name_lock_;
  std::string current_task_name_;

  std::mutex file_write_lock_;
  RestoreWriter restore_writer_;

  mutable std::mutex jobs_lock_;
  std::list<std::shared_ptr<TPacketTask>> jobs_;

  mutable std::mutex fatal_lock_;
  std::string fatal_error_;
  std::atomic<bool> ended_{false};

  std::stop_source stop_source_;
  mutable std::mutex pause_lock_;
  mutable std::condition_variable_any pause_wake_;
  std::jthread thread_;
};

}  // namespace vtx::worker
