/*
 * Carries notifications from posting threads to subscribers through one bounded queue per
 * subscription. Subscribing enters the queue in the bus's list; a post copies the list of matching
 * queues under the bus lock and pushes after releasing it, and the reader takes the items out with
 * Pop. The bus lock and a queue's lock are therefore not held together. A Subscription refers to
 * its bus when it is destroyed, so the bus must outlive it.
 */
#include "server/net/notification_bus.h"

#include <algorithm>

namespace vtx {

std::string ResponseWindowKey(std::string_view station) {
  return "TfResponse:" + std::string(station);
}

NotificationQueue::NotificationQueue(std::string window, size_t capacity)
    : window_(std::move(window)), capacity_(capacity) {}

bool NotificationQueue::Push(Notification notification) {
  {
    std::lock_guard guard(lock_);
    // A full queue refuses the newcomer and keeps what it has, so the reader sees the oldest items
    // in order.
    if (closed_ || items_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    items_.push_back(std::move(notification));
  }
  // Signalled after the lock is released, so the woken reader does not run straight into it.
  ready_.notify_one();
  return true;
}

std::optional<Notification> NotificationQueue::Pop(std::chrono::milliseconds wait,
                                                   std::stop_token stop) {
  std::unique_lock guard(lock_);
  ready_.wait_for(guard, stop, wait, [this] { return closed_ || !items_.empty(); });
  // Looks at the items, not at why the wait ended, so what was queued before a close or a stop is
  // still delivered.
  if (items_.empty()) return std::nullopt;
  Notification front = std::move(items_.front());
  items_.pop_front();
  return front;
}

size_t NotificationQueue::Dropped() const {
  std::lock_guard guard(lock_);
  return dropped_;
}

size_t NotificationQueue::Size() const {
  std::lock_guard guard(lock_);
  return items_.size();
}

void NotificationQueue::Close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  ready_.notify_all();
}

Subscription::Subscription(NotificationBus& bus, std::shared_ptr<NotificationQueue> queue)
    : bus_(bus), queue_(std::move(queue)) {}

Subscription::~Subscription() {
  // Leaves the bus first, so later posts no longer find the queue. A poster that already holds it
  // keeps it alive through its shared pointer, and its push is refused once the queue is closed.
  bus_.Unsubscribe(queue_.get());
  queue_->Close();
}

std::unique_ptr<Subscription> NotificationBus::Subscribe(std::string window, size_t capacity) {
  auto queue = std::make_shared<NotificationQueue>(std::move(window), capacity);
  {
    std::lock_guard guard(lock_);
    queues_.push_back(queue);
  }
  return std::make_unique<Subscription>(*this, std::move(queue));
}

std::vector<std::shared_ptr<NotificationQueue>> NotificationBus::QueuesOf(
    std::string_view window) const {
  std::vector<std::shared_ptr<NotificationQueue>> found;
  std::lock_guard guard(lock_);
  for (const auto& q : queues_)
    if (q->Window() == window) found.push_back(q);
  return found;
}

void NotificationBus::Post(const Notification& notification) {
  // Pushing happens outside the bus lock, so a subscriber leaving meanwhile costs nothing.
  for (const auto& q : QueuesOf({})) q->Push(notification);
}

bool NotificationBus::PostTo(std::string_view window, Notification notification) {
  auto queues = QueuesOf(window);
  bool taken = false;
  for (size_t i = 0; i < queues.size(); ++i) {
    // Only the last queue may take the original; with three queues there are two copies and one
    // move.
    bool last = i + 1 == queues.size();
    // Unlike ||, this pushes to every queue even after one has accepted.
    taken |= queues[i]->Push(last ? std::move(notification) : notification);
  }
  return taken;
}

bool NotificationBus::HasWindow(std::string_view window) const {
  return !QueuesOf(window).empty();
}

void NotificationBus::Unsubscribe(const NotificationQueue* queue) {
  std::lock_guard guard(lock_);
  // Compares addresses, since several subscriptions may share one window key.
  std::erase_if(queues_, [queue](const auto& q) { return q.get() == queue; });
}

}  // namespace vtx
