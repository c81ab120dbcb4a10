// Numbered notifications from the server's threads to whoever shows the server's state (the
// console). Threads never touch a view: they post a notification and go on. Each subscriber
// has its own bounded queue, so a slow or absent reader can hold up nobody; what does not fit
// is dropped and counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vtx {

// A log event was written; param2 1: a backup job ended, views of tasks and stations too.
inline constexpr int32_t kNotifyLogWritten = 3024;
// A connection was opened or closed.
inline constexpr int32_t kNotifyConnections = 8025;
// A worker peer changed state (param1) or left the registry (param1 0).
inline constexpr int32_t kNotifyPeerState = 9025;
// A folder listing arrived for the window that asked for it.
inline constexpr int32_t kNotifyListing = 9045;
// A piece of remote command output (data) for the station's response window.
inline constexpr int32_t kNotifyCommandOutput = 10025;
// A replication job of kind param1 (1 disk, 2 optical disc, 3 tape) started or ended.
inline constexpr int32_t kNotifyReplicationStarted = 11025;
inline constexpr int32_t kNotifyReplicationEnded = 11026;

struct Notification {
  int32_t number = 0;
  int64_t param1 = 0;
  int64_t param2 = 0;
  std::string station;        // the worker peer it is about, when there is one
  uint64_t peer_id = 0;       // that peer's connection serial number
  std::vector<uint8_t> data;  // owned bytes (command output)
};

inline Notification MakeNotification(int32_t number, int64_t param1 = 0, int64_t param2 = 0) {
  Notification n;
  n.number = number;
  n.param1 = param1;
  n.param2 = param2;
  return n;
}

// A notification about one worker peer.
inline Notification PeerNotification(int32_t number, int64_t param1, std::string station,
                                     uint64_t peer_id) {
  Notification n = MakeNotification(number, param1);
  n.station = std::move(station);
  n.peer_id = peer_id;
  return n;
}

// The window key of the response window of a station's remote commands.
std::string ResponseWindowKey(std::string_view station);

class NotificationQueue {
 public:
  NotificationQueue(std::string window, size_t capacity);

  const std::string& Window() const { return window_; }
  // False when the queue is full or closed; the notification is then dropped.
  bool Push(Notification notification);
  // The oldest notification, waiting up to `wait`; nothing on time-out, stop or close.
  std::optional<Notification> Pop(std::chrono::milliseconds wait, std::stop_token stop = {});
  size_t Dropped() const;
  size_t Size() const;
  void Close();

 private:
  const std::string window_;
  const size_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable_any ready_;
  std::deque<Notification> items_;
  size_t dropped_ = 0;
  bool closed_ = false;
};

class NotificationBus;

// A subscription lasts as long as this object; the queue leaves the bus with it.
class Subscription {
 public:
  Subscription(NotificationBus& bus, std::shared_ptr<NotificationQueue> queue);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  NotificationQueue& Queue() { return *queue_; }

 private:
  NotificationBus& bus_;
  std::shared_ptr<NotificationQueue> queue_;
};

class NotificationBus {
 public:
  static constexpr size_t kDefaultCapacity = 1024;

  // An empty window key subscribes to what goes to the main window; another key names a
  // window that notifications are addressed to (a listing window, a response window).
  std::unique_ptr<Subscription> Subscribe(std::string window = {},
                                          size_t capacity = kDefaultCapacity);

  // To every main-window subscriber.
  void Post(const Notification& notification);
  // To the subscribers of that window; false when none took it.
  bool PostTo(std::string_view window, Notification notification);
  bool HasWindow(std::string_view window) const;

 private:
  friend class Subscription;
  void Unsubscribe(const NotificationQueue* queue);
  std::vector<std::shared_ptr<NotificationQueue>> QueuesOf(std::string_view window) const;

  mutable std::mutex lock_;
  std::vector<std::shared_ptr<NotificationQueue>> queues_;
};

}  // namespace vtx
