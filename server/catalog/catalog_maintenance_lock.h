// The lock that keeps the replacement of the catalog file and the administrator's writes
// apart. A repair or compaction builds a new file, deletes the old file's write-ahead log and
// renames the new file into place; a write committed into the old file meanwhile would be
// gone without a word. Replacement holds the lock exclusively, each administrator's write
// shared, on a file of its own beside the catalog: the server's whole-life lock cannot serve,
// since the tool writes beside a running server.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/file_io.h"
#include "platform/locks.h"

namespace vtx {

// How long a replacement waits for a write in progress (one transaction of the tool).
inline constexpr std::chrono::milliseconds kMaintenanceWaitForWrites{30000};
// How long the tool's write waits for a replacement before it gives up.
inline constexpr std::chrono::milliseconds kWriteWaitForMaintenance{3000};

class CatalogMaintenanceLock {
 public:
  // The lock once held, trying again until `wait` has passed; nothing when the other side
  // still holds it then. Raises EOSError when the lock file cannot be made.
  static std::optional<CatalogMaintenanceLock> Claim(const std::string& home, FileLockKind kind,
                                                     std::chrono::milliseconds wait);

 private:
  explicit CatalogMaintenanceLock(fs::UniqueFd fd) : fd_(std::move(fd)) {}
  fs::UniqueFd fd_;
};

}  // namespace vtx
