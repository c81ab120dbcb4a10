/*
 * Receives notices of accesses that the kernel holds until they are answered, and finds out who
 * else could change a file. A notice passes from the group's descriptor through Wait, which turns
 * it into an event owning the accessed file's descriptor, and ends with Allow on the same group;
 * until then the accessing thread stays blocked. A separate wake descriptor ends the waiting. The
 * rest watches a file for modification, searches /proc by inode for writable descriptors and
 * shared mappings, and probes another process's descriptor with an empty write.
 */
#include "platform/fanotify_listener.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace vtx::platform {
namespace {

// The range record of a pre-content notice (struct fanotify_event_info_range of the kernel).
struct RangeRecord {
  fanotify_event_info_header header;
  // The header takes four bytes, so this pad puts the offset at byte 8 and makes the record 24
  // bytes long. The record is copied whole, so the layout must match the kernel's.
  uint32_t pad;
  uint64_t offset;
  uint64_t count;
};

// Room for one notice with its range record (and a small record more), never for two: a
// listener that waits on one held access must not sit on another one it took along.
constexpr size_t kEventBufferSize = sizeof(fanotify_event_metadata) + sizeof(RangeRecord) + 48;

// Walks the records between the metadata and the end of the notice, stepping over unknown types by
// their own length. Without a range record `out` stays as it was.
void ReadRange(const fanotify_event_metadata* event, PreContentEvent& out) {
  const auto* record = reinterpret_cast<const char*>(event) + event->metadata_len;
  const auto* end = reinterpret_cast<const char*>(event) + event->event_len;
  while (record + sizeof(fanotify_event_info_header) <= end) {
    fanotify_event_info_header header;
    std::memcpy(&header, record, sizeof header);
    // A zero length would keep the loop on one record forever, and a length past the end would
    // read beyond this notice.
    if (header.len == 0 || record + header.len > end) return;
    if (header.info_type == kFanEventInfoTypeRange && header.len >= sizeof(RangeRecord)) {
      RangeRecord range;
      std::memcpy(&range, record, sizeof range);
      out.has_range = true;
      out.offset = static_cast<int64_t>(range.offset);
      out.count = static_cast<int64_t>(range.count);
      return;
    }
    record += header.len;
  }
}

void ParseEvents(const char* buffer, ssize_t length, std::vector<PreContentEvent>& events) {
  auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
  for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
    // A negative descriptor means a notice without a file, such as a queue overflow, so there is
    // no access to answer.
    if (event->vers != FANOTIFY_METADATA_VERSION || event->fd < 0) continue;
    PreContentEvent out;
    // The event now owns the descriptor, and its number is also the key Allow needs. Answer first,
    // then drop the event.
    out.file = fs::UniqueFd(event->fd);
    // This is a thread id, because the group is opened with FAN_REPORT_TID.
    out.pid = event->pid;
    ReadRange(event, out);
    events.push_back(std::move(out));
  }
}

// The whole of a small /proc file; empty when it is gone.
std::string ReadProcFile(int dir_fd, const char* name) {
  std::string text;
  fs::UniqueFd fd(openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return text;
  char buffer[16384];
  // Files in /proc do not tell their length beforehand, so reading goes on until nothing more
  // comes.
  for (;;) {
    const ssize_t n = read(fd.Get(), buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The value of "name:" in a /proc fdinfo text.
std::optional<std::string_view> FdInfoField(std::string_view info, std::string_view name) {
  size_t at = 0;
  while (at < info.size()) {
    const size_t end = std::min(info.find('\n', at), info.size());
    const std::string_view line = info.substr(at, end - at);
    // The colon must follow at once, so a longer name with the same beginning does not match. For
    // "flags:\t0100002" the result is "0100002", a view into `info` that must not outlive it.
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == ':') {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      return value;
    }
    at = end + 1;
  }
  return std::nullopt;
}

bool OpenForWriting(int process_fd, const char* fd_name) {
  const std::string info = ReadProcFile(process_fd, ("fdinfo/" + std::string(fd_name)).c_str());
  const auto flags_text = FdInfoField(info, "flags");
  if (!flags_text) return false;  // closed meanwhile
  // The kernel prints the flags in octal: "0100002" has access mode 2, O_RDWR, and counts as
  // writing, while "0100000" is read-only. An O_PATH descriptor cannot write whatever its mode.
  const long flags = std::strtol(std::string(*flags_text).c_str(), nullptr, 8);
  return !(flags & O_PATH) && (flags & O_ACCMODE) != O_RDONLY;
}

void AddWritingDescriptors(pid_t pid, int process_fd, ino_t inode,
                           std::vector<FileWriter>& writers) {
  const int fd_dir = openat(process_fd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_dir < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd_dir), closedir);
  // After success the stream owns fd_dir and closes it; after a failure it is still ours to close.
  if (!dir) {
    close(fd_dir);
    return;
  }
  while (const dirent* e = readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    // The link's target first: cheap, and only a match needs its open flags.
    struct stat st {};
    // Flags of 0 follow the /proc link to the open file; the link's own inode would never be the
    // one sought.
    if (fstatat(fd_dir, e->d_name, &st, 0) != 0 || st.st_ino != inode) continue;
    if (OpenForWriting(process_fd, e->d_name)) {
      writers.push_back({pid, static_cast<int>(std::strtol(e->d_name, nullptr, 10)), false});
    }
  }
}

// A shared mapping of the inode; a read-only one too, since mprotect can make it writable
// when the file was opened for writing. Lines: range perms offset device inode [path].
bool MapsShared(int process_fd, ino_t inode) {
  const std::string maps = ReadProcFile(process_fd, "maps");
  size_t at = 0;
  while (at < maps.size()) {
    const size_t end = std::min(maps.find('\n', at), maps.size());
    const char* line = maps.c_str() + at;
    const char* perms = std::strchr(line, ' ');
    // `perms` points at the space before the permissions, so in " rw-s" index 4 is the sharing
    // letter. The bound keeps a space found in a later line from being taken for this one.
    if (perms && perms < maps.c_str() + end && perms[4] == 's') {
      const char* field = perms + 1;
      // Three steps pass permissions, offset and device: from "rw-s 00000000 08:01 1234 /x" the
      // pointer lands on 1234, and the number ends at the next space.
      for (int skip = 0; skip < 3 && field; ++skip) {  // to the inode
        field = std::strchr(field, ' ');
        if (field) ++field;
      }
      if (field && field < maps.c_str() + end && std::strtoull(field, nullptr, 10) == inode) {
        return true;
      }
    }
    at = end + 1;
  }
  return false;
}

}  // namespace

// The first flags concern the group's own descriptor, the second those the kernel opens for each
// notice. `error` is written only on failure.
std::optional<PreContentGroup> PreContentGroup::Open(int* error) {
  // Thread ids in the notices let the listener know its own probing writes.
  const int fd = fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_REPORT_TID | FAN_CLOEXEC | FAN_NONBLOCK,
                               O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return std::nullopt;
  }
  return PreContentGroup(fs::UniqueFd(fd));
}

// With a null path the mark goes to the file behind the descriptor, so no name is looked up.
// Returns 0 or the error number.
int PreContentGroup::Mark(int file_fd) {
  return fanotify_mark(fd_.Get(), FAN_MARK_ADD, kFanPreAccess, file_fd, nullptr) == 0 ? 0 : errno;
}

int PreContentGroup::Unmark(int file_fd) {
  return fanotify_mark(fd_.Get(), FAN_MARK_REMOVE, kFanPreAccess, file_fd, nullptr) == 0 ? 0
                                                                                         : errno;
}

// True with no events added is a normal result, after a wake, an interruption or an empty queue,
// so the caller must loop. False means that `error` is set.
bool PreContentGroup::Wait(int wake_fd, std::vector<PreContentEvent>& events, int* error) {
  pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  if (poll(fds, 2, -1) < 0) {
    if (errno == EINTR) return true;
    *error = errno;
    return false;
  }
  // The wake comes first and leaves waiting notices in the queue. It is not consumed here, so a
  // further Wait returns at once while it stays signalled.
  if (fds[1].revents & POLLIN) return true;
  if (fds[0].revents & (POLLERR | POLLNVAL)) {
    *error = EBADF;
    return false;
  }
  alignas(fanotify_event_metadata) char buffer[kEventBufferSize];
  const ssize_t length = read(fd_.Get(), buffer, sizeof buffer);
  if (length < 0) {
    if (errno == EAGAIN || errno == EINTR) return true;
    *error = errno;
    return false;
  }
  ParseEvents(buffer, length, events);
  return true;
}

int PreContentGroup::Allow(int event_fd) {
  fanotify_response response{};
  response.fd = event_fd;
  response.response = FAN_ALLOW;
  return write(fd_.Get(), &response, sizeof response) == sizeof response ? 0 : errno;
}

// Non-blocking, so that Signal cannot hang on a full counter.
WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.Valid()) RaiseOSError(errno, "eventfd");
}

void WakeEvent::Signal() {
  const uint64_t one = 1;
  // The counter only has to become non-zero; a full counter is as good.
  [[maybe_unused]] const ssize_t written = write(fd_.Get(), &one, sizeof one);
}

ChangeWatch::ChangeWatch(int file_fd) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (!fd_.Valid()) return;
  // The descriptor's own link names the inode even when the path is long, renamed or gone.
  const std::string link = "/proc/self/fd/" + std::to_string(file_fd);
  // IN_MODIFY tells of writes and truncation, but not of changes made through a shared mapping.
  watch_ = inotify_add_watch(fd_.Get(), link.c_str(), IN_MODIFY);
}

// Empties the queue, so the next call tells only of newer changes. False also comes back when
// there is no working watch, which the caller must tell apart with Valid.
bool ChangeWatch::TakeChanges() {
  if (!Valid()) return false;
  bool changed = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t length = read(fd_.Get(), buffer, sizeof buffer);
    if (length <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      // After an overflow notices are lost, so a change has to be assumed.
      if (event.mask & (IN_MODIFY | IN_Q_OVERFLOW)) changed = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
  return changed;
}

std::optional<std::vector<FileWriter>> FindFileWriters(
    ino_t inode, std::chrono::steady_clock::time_point deadline) {
  std::vector<FileWriter> writers;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return writers;
  while (const dirent* e = readdir(proc.get())) {
    // The deadline is checked between /proc entries, so the work on one process can overrun it.
    // The empty optional tells an unfinished search from one that found nobody.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // Later lookups go through this descriptor, so they cannot slip to another process that has
    // got the same pid.
    fs::UniqueFd process(openat(dirfd(proc.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!process.Valid()) continue;
    AddWritingDescriptors(static_cast<pid_t>(pid), process.Get(), inode, writers);
    // A mapping outlives the closing of its descriptor, so it is searched for separately and
    // reported with -1 in place of a number.
    if (MapsShared(process.Get(), inode)) writers.push_back({static_cast<pid_t>(pid), -1, true});
  }
  return writers;
}

// Copies the other process's descriptor, which shares its open file and access mode, and writes
// zero bytes through it. The data and the file position stay as they are; the result is 0 or the
// error of the step that failed.
int WriteNothingThrough(pid_t pid, int fd) {
  fs::UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!process.Valid()) return errno;
  fs::UniqueFd copy(static_cast<int>(syscall(SYS_pidfd_getfd, process.Get(), fd, 0)));
  if (!copy.Valid()) return errno;
  static const char kNothing = 0;
  return pwrite(copy.Get(), &kNothing, 0, 0) < 0 ? errno : 0;
}

// Decides by the type of file system alone, without trying a write. A type not listed counts as
// yes, a failed query as no.
bool MappedWritesUpdateTimes(int file_fd) {
  struct statfs info {};
  if (fstatfs(file_fd, &info) != 0) return false;
  constexpr long kFuseMagic = 0x65735546;
  switch (static_cast<long>(info.f_type)) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case HUGETLBFS_MAGIC:
    case kFuseMagic:
      return false;
    default:
      return true;
  }
}

}  // namespace vtx::platform
