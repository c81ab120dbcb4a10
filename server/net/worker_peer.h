// The server's record of each connected worker (TWorkerPeer) and the server-wide registry of
// them (TWorkerPeerList) with its watchdog, which closes connections that stay silent.
//
// A peer is created on its connection's thread when the worker registers, and destroyed there
// when the connection ends. Other threads (jobs, the scheduler, the console) reach it through
// the registry; a lookup returns a shared reference, and the connection's thread waits for
// every such user to let go before the peer goes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text_format.h"
#include "common/packets/packet.h"
#include "server/net/notification_bus.h"
#include "server/net/peer_links.h"

namespace vtx {

enum PeerState : uint8_t {
  psNotConnected = 0,
  psIdle = 1,
  psPreparing = 2,  // the server prepares a job
  psBackup = 3,
  psUpgrade = 4,
  psInactive = 5,  // the station takes no part in backups
};

// Log kinds a connection writes with.
inline constexpr int32_t kLogKindSystem = 0;
inline constexpr int32_t kLogKindBackupMessage = 1400;

class TWorkerPeerList;

class TWorkerPeer {
 public:
  using Clock = std::chrono::steady_clock;
  using StateCallback = std::function<void(TWorkerPeer& peer, uint8_t state)>;

  struct Identity {
    std::string ip;
    std::string version;
    std::string name;
  };

  // Checks the identity, creates the peer's catalog object on the calling (connection)
  // thread, makes sure the station has a row, and registers the peer in `list`, replacing an
  // older connection of the same station. Raises EVTXBase with the WPC texts.
  static std::shared_ptr<TWorkerPeer> Create(TWorkerPeerList& list, Identity identity,
                                             std::shared_ptr<IPeerConnection> connection,
                                             const StationCatalogFactory& catalogs);
  ~TWorkerPeer();
  TWorkerPeer(const TWorkerPeer&) = delete;
  TWorkerPeer& operator=(const TWorkerPeer&) = delete;

  const std::string& Name() const { return identity_.name; }
  const std::string& Ip() const { return identity_.ip; }
  const std::string& Version() const { return identity_.version; }
  // A serial number that tells connections of the same station apart.
  uint64_t Id() const { return id_; }

  // Sends the whole packet; packets of several threads never interleave on the wire.
  void Send(TKtPacket packet);
  void SetState(uint8_t state);
  uint8_t GetState() const;
  // An idle peer passes to state 2 for a job of `task` at once; false, and nothing changes,
  // for a peer in any other state. Whoever looks at the state next sees the peer taken.
  bool TryReserve(const std::string& task);
  // The task of the job in progress (states 2, 3 and 4), else empty.
  std::string TaskName() const;
  void SetTaskName(std::string name);

  // The worker reports a backup's progress only as log text; the latest such line is kept
  // so that a window can show how far the job is without reading the log.
  struct BackupProgress {
    Clock::time_point started;  // when the peer passed to state 3
    std::string line;           // the latest progress line; empty until one came
    std::optional<Clock::time_point> logged =
        std::nullopt;  // when a progress line last went to the log
  };
  static constexpr std::string_view kProgressLinePrefix = "Archiwizacja w toku...wykonano ";
  // The worker reports its progress about once a second for the progress window; the log
  // keeps the first line, one in this time and the last, so that a long backup does not
  // push the other events out of it.
  static constexpr std::chrono::seconds kProgressLogGap{10};
  // Keeps `text` when it is a progress line of the backup in progress; other texts and texts
  // outside state 3 change nothing. Answers whether the text is to be logged.
  bool NoteBackupMessage(std::string_view text, Clock::time_point now = Clock::now());
  // Nothing outside state 3.
  std::optional<BackupProgress> Progress() const;

  // Log events of the station; only on the connection's thread.
  void Log(int32_t level, const std::string& text, int32_t extra = 0,
           int32_t kind = kLogKindSystem);
  void LogFmt(int32_t level, std::string_view pattern, std::initializer_list<FormatArg> args,
              int32_t extra = 0, int32_t kind = kLogKindSystem);
  void LogWithTask(const std::string& task_name, int32_t level, const std::string& text,
                   int32_t extra = 0, int32_t kind = kLogKindSystem);

  // The station's settings, read anew; only on the connection's thread.
  bool GetTimeSync();
  TWorkerSettings GetWorkerSettings();
  bool GetNetworkWarnings();
  // Kilobits per second in force now; 0 means none.
  int32_t GetSpeedLimit();

  // Sends qpiCANCEL; with `disconnect`, closes the connection after it.
  void Cancel(bool disconnect);
  void CloseConnection() noexcept;

  // The folder listing the worker sent, and the window waiting for it.
  void SetListingWindow(std::string window);
  void StoreListing(std::span<const uint8_t> bytes);
  // The listing's lines as one comma text; clears the listing and forgets the window.
  std::string TakeListing();

  // Listing requests of callers that wait for their answer. The wire carries no tag, so the
  // station has one request out at a time: BeginListing waits for the turn and gives the
  // request its tag, the answer that arrives then is that request's, and AwaitListing hands
  // it over and ends the turn. Nothing when the deadline passes, `stop` is requested or the
  // connection ends. A request that gave up leaves its answer still to come: the next request
  // waits until that late answer arrived and was dropped (or kLateListingGrace passed), so
  // that it never takes another request's listing.
  static constexpr std::chrono::seconds kLateListingGrace{30};
  std::optional<uint64_t> BeginListing(Clock::time_point deadline, std::stop_token stop);
  std::optional<std::string> AwaitListing(uint64_t tag, Clock::time_point deadline,
                                          std::stop_token stop);
  // Wakes every waiting request: the connection has ended.
  void EndListings() noexcept;

  // Logging when the connection's read loop has ended; on the connection's thread.
  void Disconnected();

  bool Replaced() const { return replaced_.load(); }
  void MarkReplaced() { replaced_.store(true); }

  // A packet was handled now (or at `when`).
  void MarkActivity() { MarkActivityAt(Clock::now()); }
  void MarkActivityAt(Clock::time_point when);
  // The monotonic time of the last packet; nothing until the first.
  std::optional<Clock::time_point> LastActivityTick() const;
  TDateTime LastActivity() const;  // local date-time; 0 until the first packet

  bool Busy() const { return busy_.load(); }
  void SetBusy(bool busy) { busy_.store(busy); }
  bool ShutdownFlag() const { return shutdown_flag_.load(); }
  void SetShutdownFlag(bool on) { shutdown_flag_.store(on); }
  int32_t ShutdownTaskIndex() const { return shutdown_task_index_.load(); }
  void SetShutdownTaskIndex(int32_t index) { shutdown_task_index_.store(index); }

  // True only the first time: data the connection sends for no archive of a running job is
  // noted once, or a client could fill the log with it.
  bool FirstStrayData() { return !stray_data_noted_.exchange(true); }

  void AddBytesReceived(int64_t bytes) { bytes_received_.fetch_add(bytes); }
  int64_t TakeBytesReceived() { return bytes_received_.exchange(0); }

  // The text and level of the station's last log event.
  std::string Caption() const;
  int32_t LastLevel() const;
  void SetCaption(const std::string& text, int32_t level);

  void SetOnStateChange(StateCallback callback);

 private:
  TWorkerPeer(Identity identity, std::shared_ptr<IPeerConnection> connection);
  void RequireConnectionThread(std::string_view failure) const;
  void PrepareCatalog(const StationCatalogFactory& catalogs);
  uint8_t ChangeStateLocked(uint8_t state);
  void NotifyStateChange(uint8_t now);

  const Identity identity_;
  const uint64_t id_;
  const std::shared_ptr<IPeerConnection> connection_;
  std::unique_ptr<IStationCatalog> catalog_;

  mutable std::mutex lock_;  // sends, state, task name, listing
  uint8_t state_ = psNotConnected;
  std::string task_name_;
  BackupProgress progress_;
  std::string listing_window_;
  std::vector<uint8_t> listing_;

  std::mutex listing_request_lock_;
  std::condition_variable_any listing_wake_;
  uint64_t listing_turn_ = 0;  // the tag of the request that is out, or 0
  uint64_t next_listing_tag_ = 1;
  std::optional<std::string> listing_answer_;
  std::optional<Clock::time_point> late_listing_until_;  // an abandoned request's answer is due
  bool listings_ended_ = false;

  mutable std::mutex caption_lock_;
  std::string caption_;
  int32_t last_level_ = 0;
  StateCallback on_state_change_;

  std::atomic<bool> replaced_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> shutdown_flag_{false};
  std::atomic<int32_t> shutdown_task_index_{0};
  std::atomic<bool> stray_data_noted_{false};
  std::atomic<int64_t> bytes_received_{0};
  std::atomic<int64_t> last_activity_ns_{0};  // steady clock; 0 = none yet
  std::atomic<double> last_activity_time_{0};
  NotificationBus* bus_ = nullptr;
};

using WorkerPeerRef = std::shared_ptr<TWorkerPeer>;

class TWorkerPeerList {
 public:
  struct WatchdogTiming {
    std::chrono::milliseconds period{20020};  // 1001 sleeps of 20 ms
    std::chrono::milliseconds silence{120000};
  };

  explicit TWorkerPeerList(NotificationBus* bus = nullptr);
  ~TWorkerPeerList();
  TWorkerPeerList(const TWorkerPeerList&) = delete;
  TWorkerPeerList& operator=(const TWorkerPeerList&) = delete;

  // Registers the peer; an older peer of the same name (without regard to case) is marked
  // replaced, its connection closed, and the new one takes its place.
  void Add(const WorkerPeerRef& peer);
  // Removes exactly this peer, never another one of the same name.
  void Remove(const TWorkerPeer* peer);

  WorkerPeerRef Find(std::string_view name) const;
  // As Find; a station that is not connected raises EWPLPeerNotExists.
  WorkerPeerRef Get(std::string_view name) const;
  bool IsConnected(std::string_view name) const;
  uint8_t StateOf(std::string_view name) const;
  // Appends the names of all peers; answers their number.
  size_t Names(std::vector<std::string>& names) const;
  size_t Count() const;
  std::vector<WorkerPeerRef> Snapshot() const;

  NotificationBus* Bus() const { return bus_; }

  // Closes the connections silent for longer than `silence` at `now` that are not busy;
  // answers how many.
  size_t CloseSilent(TWorkerPeer::Clock::time_point now, std::chrono::milliseconds silence);
  void StartWatchdog(WatchdogTiming timing);
  void StartWatchdog() { StartWatchdog(WatchdogTiming{}); }
  void StopWatchdog();

 private:
  void NotifyState(TWorkerPeer& peer, uint8_t state) const;

  NotificationBus* const bus_;
  mutable std::mutex lock_;
  std::vector<WorkerPeerRef> peers_;
  std::jthread watchdog_;
};

// A station's settings were changed (by the settings editor). When its active state no longer
// agrees with its peer's, the peer is cancelled and disconnected, so that the worker registers
// again in the right state; otherwise the new settings block is sent. A station that is not
// connected is left alone. Answers whether a peer was found.
bool PushStationSettings(TWorkerPeerList& peers, std::string_view station, bool active,
                         const TWorkerSettings& settings);

// Waits, on the connection's thread, until nobody but the caller holds the peer, logging
// every minute of waiting.
void WaitUntilReleased(const WorkerPeerRef& peer,
                       std::chrono::milliseconds report_every = std::chrono::seconds(60));

}  // namespace vtx
