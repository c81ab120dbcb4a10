/*
 * Holds accesses to one watched file just long enough to save the bytes they may overwrite.
 * Listener threads take notices from the group; a notice that is not a probe is entered in
 * outstanding_ with a deadline, its original bytes are read and handed to the attached target, and
 * then the access is let go. A watchdog thread scans the same map for overdue entries, and whoever
 * removes an entry answers it. The target must live until Detach returns. Failures on these
 * threads are kept as text, which CheckHealth raises to its caller.
 */
#include "common/reading/vtx_fd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <limits>
#include <new>
#include <system_error>

#include "base/errors.h"
#include "base/text_format.h"
#include "common/reading/reading_errors.h"

namespace vtx {
namespace {

// An access entered at 0 ms with the default deadline of 2500 ms is overdue at the first scan
// after that, about 20 ms later, which stays below the promised 3 seconds.
constexpr auto kWatchdogStep = std::chrono::milliseconds(20);

platform::PreContentGroup OpenGroup() {
  int error = 0;
  auto group = platform::PreContentGroup::Open(&error);
  if (!group)
    throw EVtxFdException(FormatText("%S: %S", {SystemErrorText(error), "fanotify_init"}));
  return std::move(*group);
}

std::string AbortedText(int32_t pid, int result, int error) {
  return FormatText("Driver thread aborted %D:%D:%D", {pid, result, error});
}

}  // namespace

// A listener's use of the target: Detach waits until every use has ended.
class TVtxFd::TargetUse {
 public:
  // The pointer is copied and the use counted under one lock, so Detach either waits for this use
  // or the use finds no target.
  explicit TargetUse(TVtxFd& owner) : owner_(owner) {
    std::lock_guard lock(owner_.target_lock_);
    target_ = owner_.target_;
    if (target_) ++owner_.in_flight_;
  }
  ~TargetUse() {
    if (!target_) return;
    std::lock_guard lock(owner_.target_lock_);
    if (--owner_.in_flight_ == 0) owner_.target_idle_.notify_all();
  }
  TargetUse(const TargetUse&) = delete;
  TargetUse& operator=(const TargetUse&) = delete;
  CopyOnWriteTarget* Target() const { return target_; }

 private:
  TVtxFd& owner_;
  CopyOnWriteTarget* target_ = nullptr;
};

// The thread members are declared last, so the locks and the map they use exist before a thread
// starts and are destroyed only after the threads have been joined.
TVtxFd::TVtxFd(VtxFdOptions options) : options_(std::move(options)), group_(OpenGroup()) {
  try {
    for (int i = 0; i < options_.listener_count; ++i) {
      // Counted from the start, so that a health check right after creation does not miss it.
      ++running_;
      try {
        listeners_.emplace_back([this](std::stop_token stop) { ListenerLoop(stop); });
      } catch (...) {
        --running_;
        throw;
      }
    }
    watchdog_ = std::jthread([this](std::stop_token stop) { WatchdogLoop(stop); });
  } catch (const std::system_error& e) {
    for (auto& t : listeners_) t.request_stop();
    wake_.Signal();
    throw EVtxFdException(SystemErrorText(e.code().value()));
  }
}

TVtxFd::~TVtxFd() {
  try {
    Detach();
  } catch (const std::exception&) {
    // The group closes below and takes its marks with it.
  }
  for (auto& t : listeners_) t.request_stop();
  watchdog_.request_stop();
  wake_.Signal();
  listeners_.clear();
  watchdog_ = std::jthread();
  // Notices still queued are let through by the kernel when the group closes.
}

// The name is only checked and quoted in the error; the file watched is the one behind file_fd,
// remembered by device and inode.
void TVtxFd::Attach(const std::string& file_name, int file_fd, CopyOnWriteTarget& target) {
  if (file_name.empty() || file_name[0] != '/') {
    throw EVtxFdException("Niepoprawna nazwa pliku: " + file_name);
  }
  struct stat st {};
  if (fstat(file_fd, &st) != 0) throw EVtxFdException(SystemErrorText(errno));
  fs::UniqueFd own(fcntl(file_fd, F_DUPFD_CLOEXEC, 0));
  if (!own.Valid()) throw EVtxFdException(SystemErrorText(errno));
  {
    std::lock_guard lock(target_lock_);
    if (target_) throw EVtxFdException("Internal Error: VtxFd 01");
    // Published before the mark is set, as a notice may come at once, and one that found no target
    // would be let through with nothing saved.
    target_ = &target;
    watched_device_ = st.st_dev;
    watched_inode_ = st.st_ino;
  }
  if (const int error = group_.Mark(own.Get()); error != 0) {
    std::lock_guard lock(target_lock_);
    target_ = nullptr;
    throw EVtxFdException(FormatText("%S: %S", {SystemErrorText(error), "fanotify_mark"}));
  }
  // Stored only after the mark succeeded, so a failed Attach leaves Attached false and Detach with
  // nothing to do.
  std::lock_guard lock(target_lock_);
  watched_fd_ = std::move(own);
}

bool TVtxFd::Attached() const {
  std::lock_guard lock(target_lock_);
  return watched_fd_.Valid();
}

void TVtxFd::Detach() {
  std::unique_lock lock(target_lock_);
  if (!watched_fd_.Valid()) return;
  fs::UniqueFd watched = std::move(watched_fd_);
  // With the target cleared no new use is counted, so in_flight_ can only fall. A target that
  // called Detach from inside its own callback would wait for itself.
  target_ = nullptr;
  target_idle_.wait(lock, [this] { return in_flight_ == 0; });
  lock.unlock();
  if (const int error = group_.Unmark(watched.Get()); error != 0) {
    throw EVtxFdException(FormatText("%S: %S", {SystemErrorText(error), "fanotify_mark"}));
  }
}

// Tests a writer by a write of nothing through its descriptor: if no notice comes of it, real
// writes there would go unseen too. The default deadline of 2500 ms leaves 1875 ms for the scan.
bool TVtxFd::SeesAllWriters() {
  const ino_t inode = [this] {
    std::lock_guard lock(target_lock_);
    return watched_inode_;
  }();
  // Writers are held meanwhile: a scan that takes too long answers "cannot tell".
  const auto writers =
      platform::FindFileWriters(inode, SteadyClock::now() + options_.reply_deadline * 3 / 4);
  if (!writers) return false;
  for (const auto& writer : *writers) {
    if (writer.through_mapping) return false;
    probe_seen_ = false;
    probe_thread_ = gettid();
    const int error = platform::WriteNothingThrough(writer.pid, writer.fd);
    probe_thread_ = 0;
    if (error == ESRCH || error == EBADF) continue;  // gone: it writes nothing any more
    if (error != 0 || !probe_seen_) return false;
  }
  return true;
}

void TVtxFd::CheckHealth() const {
  {
    std::lock_guard lock(error_lock_);
    if (!error_text_.empty()) throw EVtxFdException(error_text_);
  }
  if (running_ < options_.listener_count) throw EVtxFdException(SystemErrorText(ESRCH));
}

// The latest text replaces an earlier one and is not cleared, so CheckHealth goes on failing for
// this object. Callers may hold outstanding_lock_, so code holding error_lock_ must not take that
// lock.
void TVtxFd::SetError(const std::string& text) {
  std::lock_guard lock(error_lock_);
  error_text_ = text;
}

void TVtxFd::SetTimedOut(int32_t pid) {
  SetError(AbortedText(pid, -1, ETIMEDOUT));
}

void TVtxFd::ListenerLoop(std::stop_token stop) {
  std::vector<platform::PreContentEvent> events;
  while (!stop.stop_requested()) {
    events.clear();
    int error = 0;
    if (!group_.Wait(wake_.Fd(), events, &error)) {
      SetError(AbortedText(0, -1, error));
      break;
    }
    // Taken notices are answered even when a stop came meanwhile: a write must never wait.
    for (auto& event : events) Handle(event);
  }
  --running_;
}

void TVtxFd::Handle(platform::PreContentEvent& event) {
  const int fd = event.file.Get();
  // Zero means that no probe runs, so a notice with pid 0 must not count as one. The flag is set
  // before the answer, because the probing thread reads it as soon as its write returns.
  if (probe_thread_ != 0 && event.pid == probe_thread_) {
    probe_seen_ = true;
    if (const int error = group_.Allow(fd); error != 0) SetError(AbortedText(0, -1, error));
    return;
  }
  const auto deadline = SteadyClock::now() + options_.reply_deadline;
  {
    // Entered before any work, so the watchdog covers the hook, the target and the read alike.
    std::lock_guard lock(outstanding_lock_);
    outstanding_[fd] = {deadline, event.pid};
  }
  try {
    if (options_.before_reply) options_.before_reply();
    Serve(event, deadline);
  } catch (const std::exception& e) {
    SetError(e.what());
  }
  Answer(fd);
}

void TVtxFd::Serve(platform::PreContentEvent& event, SteadyClock::time_point deadline) {
  TargetUse use(*this);
  if (!use.Target() || !SameFileAsWatched(event.file.Get())) return;
  // A notice without a range may touch the whole file.
  const int64_t offset = event.has_range ? event.offset : 0;
  const int64_t count = event.has_range ? event.count : std::numeric_limits<int64_t>::max();
  if (count <= 0) return;
  const auto wanted = use.Target()->WantedRange(offset, count, deadline);
  if (!wanted) {
    SetTimedOut(event.pid);
    return;
  }
  if (wanted->length > 0) CopyOriginals(*use.Target(), event, *wanted, deadline);
}

// Passes on either the bytes read or a status without data. A range of 4096 bytes that starts 1000
// bytes before the end of the file is read as 1000 and then 0, and goes out with length 1000; one
// that starts at the end gives ENODATA. An error halfway drops the part already read and reports
// the whole wanted length.
void TVtxFd::CopyOriginals(CopyOnWriteTarget& target, const platform::PreContentEvent& event,
                           ByteRange wanted, SteadyClock::time_point deadline) {
  std::vector<uint8_t> data;
  int status = 0;
  int64_t done = 0;
  if (wanted.length > options_.max_range_bytes) {
    status = ENOMEM;
  } else {
    try {
      data.resize(static_cast<size_t>(wanted.length));
    } catch (const std::bad_alloc&) {
      status = ENOMEM;
    }
  }
  while (status == 0 && done < wanted.length) {
    const ssize_t got = pread(event.file.Get(), data.data() + done,
                              static_cast<size_t>(wanted.length - done), wanted.offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) status = errno;
    if (got <= 0) break;
    done += got;
  }
  if (status == 0 && done == 0) status = ENODATA;
  const bool delivered =
      status == 0
          ? target.CopyOnWrite(0, done, true, data.data(), wanted.offset, deadline)
          : target.CopyOnWrite(status, wanted.length, false, nullptr, wanted.offset, deadline);
  if (!delivered) SetTimedOut(event.pid);
}

bool TVtxFd::SameFileAsWatched(int event_fd) const {
  struct stat st {};
  if (fstat(event_fd, &st) != 0) return false;
  std::lock_guard lock(target_lock_);
  return st.st_dev == watched_device_ && st.st_ino == watched_inode_;
}

void TVtxFd::Answer(int event_fd) {
  std::lock_guard lock(outstanding_lock_);
  // The watchdog may have answered it already.
  const auto it = outstanding_.find(event_fd);
  if (it == outstanding_.end()) return;
  outstanding_.erase(it);
  if (const int error = group_.Allow(event_fd); error != 0) SetError(AbortedText(0, -1, error));
}

void TVtxFd::WatchdogLoop(std::stop_token stop) {
  std::mutex sleep_lock;
  std::condition_variable_any sleeper;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(sleep_lock);
      sleeper.wait_for(lock, stop, kWatchdogStep, [] { return false; });
    }
    const auto now = SteadyClock::now();
    std::lock_guard lock(outstanding_lock_);
    for (auto it = outstanding_.begin(); it != outstanding_.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      // A stuck listener must not hold a program's write: the write goes on, and the snapshot
      // learns at its next health check that an original may be missing.
      SetTimedOut(it->second.pid);
      // The error is set first, so a caller that sees the write finish already finds it in
      // CheckHealth.
      group_.Allow(it->first);
      it = outstanding_.erase(it);
    }
  }
}

// When the constructor throws, client_ stays empty and the next call tries again with the same
// options.
TVtxFd& VtxFdSlot::Acquire() {
  if (!client_) client_ = std::make_unique<TVtxFd>(options_);
  return *client_;
}

}  // namespace vtx
