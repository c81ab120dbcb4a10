// Locks that say "this program already runs" or "this work is going on" across processes: an
// flock(2) on "<name>.lock" in a given folder. The system releases the lock when the holder
// ends, however it ends.
#pragma once

#include <optional>
#include <string>

#include "platform/file_io.h"

namespace vtx {

// A held lock; the lock goes with the object.
class InstanceLock {
 public:
  const std::string& Path() const { return path_; }

 private:
  friend std::optional<InstanceLock> ClaimSingleInstance(const std::string&, const std::string&);
  InstanceLock(fs::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  fs::UniqueFd fd_;
  std::string path_;
};

enum class FileLockKind { kShared, kExclusive };

// Takes an flock(2) lock on an open file without waiting. 0 when held now, EWOULDBLOCK when
// another holder has it (also through another descriptor of this process), else the errno of
// the failure.
int TryLockFile(int fd, FileLockKind kind);

// The lock file of a name: characters that would leave the folder ("/") become "_".
std::string LockFilePath(const std::string& folder, const std::string& name);

// The lock when this process now holds it; nothing when another holder has it (also another
// claim in this process). Raises EOSError when the lock file cannot be made.
std::optional<InstanceLock> ClaimSingleInstance(const std::string& folder, const std::string& name);

// True when some holder has the lock (this process's own claims count too).
bool LockExists(const std::string& folder, const std::string& name);

}  // namespace vtx
