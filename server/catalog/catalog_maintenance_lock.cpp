/*
 * Polls a file lock until it is granted or the caller's wait runs out, and hands the open
 * descriptor to the object it returns.
 */
#include "server/catalog/catalog_maintenance_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <thread>

#include "base/errors.h"
#include "base/text_format.h"
#include "server/catalog/catalog_schema.h"

namespace vtx {
namespace {

constexpr std::chrono::milliseconds kRetryPause{50};

}  // namespace

std::optional<CatalogMaintenanceLock> CatalogMaintenanceLock::Claim(
    const std::string& home, FileLockKind kind, std::chrono::milliseconds wait) {
  const std::string path = CatalogSiblingPath(home, kCatalogMaintenanceLockFileName);
  fs::UniqueFd fd = fs::OpenPath(path, O_RDWR | O_CREAT, 0600);
  if (!fd.Valid()) RaiseOSError(errno, FormatText("Nie można utworzyć pliku blokady %S.", {path}));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const int error = TryLockFile(fd.Get(), kind);
    if (error == 0) return CatalogMaintenanceLock(std::move(fd));
    if (error != EWOULDBLOCK)
      RaiseOSError(error, FormatText("Nie można zablokować pliku %S.", {path}));
    // The deadline is tested after an attempt, so a wait of zero still tries once. The last pause
    // may overrun the deadline by about 50 ms.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace vtx
