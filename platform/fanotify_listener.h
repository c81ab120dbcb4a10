// Kernel notices about one file's contents:
// - pre-content notices (fanotify FAN_PRE_ACCESS, Linux 6.14 and later, as root): the kernel
//   holds each access to a marked file until the listener answers and tells it the byte range
//   about to be read or written. Only descriptors opened after the mark raise them;
// - change notices (inotify IN_MODIFY) after every write through any descriptor;
// - the processes that could write the file without raising notices (descriptors open for
//   writing, shared mappings).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/file_io.h"

namespace vtx::platform {

// The kernel's values; the installed headers may predate them.
inline constexpr uint64_t kFanPreAccess = 0x00100000;
inline constexpr uint8_t kFanEventInfoTypeRange = 6;

struct PreContentEvent {
  fs::UniqueFd file;  // opened by the kernel for the listener; its reads raise no notices
  int32_t pid = 0;    // the id of the accessing thread
  bool has_range = false;
  int64_t offset = 0;
  int64_t count = 0;
};

class PreContentGroup {
 public:
  // A group for pre-content notices; nothing (and errno in *error) when the kernel or the
  // rights do not allow one.
  static std::optional<PreContentGroup> Open(int* error);

  // Marks (or unmarks) the open file for pre-access notices; 0 or errno.
  int Mark(int file_fd);
  int Unmark(int file_fd);

  // Waits until notices arrive or wake_fd becomes readable, then reads what is there (possibly
  // nothing: other listeners may have taken it). Returns false with errno in *error when the
  // group cannot be read any more.
  bool Wait(int wake_fd, std::vector<PreContentEvent>& events, int* error);

  // Lets the held access go on; 0 or errno.
  int Allow(int event_fd);

 private:
  explicit PreContentGroup(fs::UniqueFd fd) : fd_(std::move(fd)) {}
  fs::UniqueFd fd_;
};

// A readable descriptor that wakes waiting listeners once signalled.
class WakeEvent {
 public:
  WakeEvent();  // raises EOSError when no descriptor is left
  void Signal();
  int Fd() const { return fd_.Get(); }

 private:
  fs::UniqueFd fd_;
};

// Change notices of one open file: every write through any descriptor, whenever it was opened.
// Writes through shared memory mappings are not reported.
class ChangeWatch {
 public:
  explicit ChangeWatch(int file_fd);
  bool Valid() const { return watch_ >= 0; }
  // True when a write was reported since the last call (or when the notices overflowed).
  bool TakeChanges();

 private:
  fs::UniqueFd fd_;
  int watch_ = -1;
};

struct FileWriter {
  pid_t pid = 0;
  int fd = -1;  // the descriptor open for writing; -1 for a shared mapping
  bool through_mapping = false;
};

// Descriptors open for writing and shared mappings of the file with this inode number, in every
// process (this one included). Only the inode number is compared, so a file of another file
// system with the same number counts too: the answer errs towards "someone may write".
// Processes this one may not inspect are passed over. Nothing when the deadline passed first.
std::optional<std::vector<FileWriter>> FindFileWriters(
    ino_t inode,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Writes zero bytes through a duplicate of another process's descriptor: the file stays as it
// was (no data, no times), but the write passes the kernel's access checks and so raises a
// pre-content notice exactly when that descriptor was opened after the mark. A zero-byte write
// also waits for the writes that hold the file's inode lock. 0 or errno (ESRCH, EBADF: the
// process or descriptor is gone).
int WriteNothingThrough(pid_t pid, int fd);

// False where writes through a shared mapping do not update the file's times (tmpfs, ramfs,
// hugetlbfs, FUSE): there only the mappings themselves tell.
bool MappedWritesUpdateTimes(int file_fd);

}  // namespace vtx::platform
