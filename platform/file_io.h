// File operations for paths of any length. A path longer than the system's limit is walked
// from its parent folders with openat and friends, so deep trees back up and restore like any
// other. Folder listings take names literally: a name may contain "*" or "?".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vtx::fs {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) for any path length; returns an invalid descriptor and sets errno on failure. The
// descriptor is always close-on-exec, so started commands do not inherit it.
UniqueFd OpenPath(const std::string& path, int flags, mode_t mode = 0644);

struct FileStatus {
  bool is_folder = false;
  bool is_regular = false;
  bool is_symlink = false;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
  int64_t ctime_ns = 0;  // change time
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

// lstat(2) (or stat(2) with follow) for any path length; nothing when it does not exist.
std::optional<FileStatus> Status(const std::string& path, bool follow = false);

// fstatat(2) of a name in an open folder, never following a link there.
std::optional<FileStatus> StatusAt(int folder_fd, const std::string& name);

bool DeleteFile(const std::string& path);
// A move never replaces an existing target (it fails with EEXIST) and at every moment, a crash
// included, the file exists whole under one of its two names: between file systems a regular
// file is copied with its mode and times under a hidden name beside the target, flushed,
// renamed into place and the folder flushed; only then is the source deleted.
struct MoveHooks {
  std::stop_token stop = {};  // looked at between the copied blocks
  std::function<void(int64_t done, int64_t total)> copied = {};  // after each copied block
  bool always_copy = false;  // copy as between two file systems even where a rename would do
};
enum class MoveOutcome {
  kMoved,
  kStopped,  // stopped while copying: the source is as it was, no target was made
  kFailed,   // errno set; the source is as it was
};
MoveOutcome MoveFile(const std::string& from, const std::string& to, const MoveHooks& hooks);
bool MoveFile(const std::string& from, const std::string& to);
// The hidden name a copy is written under before it is renamed into place.
std::string MoveTemporaryName(const std::string& to);
// rename(2): replaces an existing target at once; both names on one file system.
bool RenameOver(const std::string& from, const std::string& to);
bool RemoveFolder(const std::string& path);
// A new owner-only folder "PREFIX-XXXXXX" (mkdtemp) in `parent`; empty with errno set on
// failure.
std::string MakeTemporaryFolder(const std::string& parent, const std::string& prefix);
// Removes a folder and everything in it, never following a link out of it; false with errno
// set when something stayed.
bool RemoveTree(const std::string& path);
bool CreateFolder(const std::string& path);
// Creates the folder with all missing parents. An empty path raises EInOutError with code 3
// "Unable to create directory"; an existing folder counts as success.
bool ForceFolders(const std::string& path);

// fsync(2) for any path length: the file's data, or a folder's entries (so that a file just
// created there is still found after a power failure). False with errno set when the path
// cannot be opened or the disk refuses.
bool FlushFile(const std::string& path);
bool FlushFolder(const std::string& path);
// Flushes the folder that holds `path`.
bool FlushFolderOf(const std::string& path);

// A small file's whole contents; nothing (errno set) when it cannot be read.
std::optional<std::string> ReadSmallFile(const std::string& path);
// Puts `bytes` in place of the file's contents so that after a crash the file holds either
// the old or the new contents, never a mix: a temporary beside it, flushed, renamed over it,
// and the folder flushed. False with errno set on failure (the old contents stay).
bool ReplaceFileContents(const std::string& path, std::string_view bytes);

// utimensat(2) and fchmodat(2) for any path length (symbolic links followed).
bool SetModificationTime(const std::string& path, int64_t mtime_ns);
bool SetMode(const std::string& path, mode_t mode);

// The DOS date-time (local time) of the file's last write, or -1 when it does not exist, is a
// folder, or the time cannot be expressed. Times from 2044 on are negative numbers: test for -1.
int32_t FileAge(const std::string& path);
bool FileExists(const std::string& path);  // folders do not count
bool FolderExists(const std::string& path);
int64_t FileSize(const std::string& path);  // -1 when not found

struct FolderEntry {
  std::string name;
  FileStatus status;
};
// The entries of a folder whose names match the mask ("*" and "?", without regard to case),
// "." and ".." left out, sorted by name. Names are taken literally. The mask "*.*" lists every
// name, with or without a dot. Raises EOSError when the folder cannot be read.
std::vector<FolderEntry> ListFolder(const std::string& folder, const std::string& mask = "*");

// Mask matching as the include and exclude lists use it: "*" any run, "?" one character,
// letters without regard to case.
bool MatchesMask(const std::string& name, const std::string& mask);

}  // namespace vtx::fs
