#include "server/catalog/catalog_lock.h"

#include <fcntl.h>

#include <cerrno>

#include "base/errors.h"
#include "base/text_format.h"
#include "platform/locks.h"
#include "server/catalog/catalog_schema.h"

namespace vtx {

CatalogLock CatalogLock::Acquire(const std::string& home) {
  const std::string path = CatalogSiblingPath(home, kCatalogLockFileName);
  fs::UniqueFd fd = fs::OpenPath(path, O_RDWR | O_CREAT, 0600);
  if (!fd.Valid()) RaiseOSError(errno, FormatText("Nie można utworzyć pliku blokady %S.", {path}));
  // A lock file rather than the catalog itself: the catalog is replaced by renames (repair,
  // compaction), and a lock on a replaced file would protect nothing.
  if (const int error = TryLockFile(fd.Get(), FileLockKind::kExclusive); error != 0) {
    if (error == EWOULDBLOCK)
      RaiseOSError(error, FormatText("Baza danych %S jest używana przez inny proces.",
                                     {std::string(kCatalogFileName)}));
    RaiseOSError(error, FormatText("Nie można zablokować pliku %S.", {path}));
  }
  return CatalogLock(std::move(fd));
}

}  // namespace vtx
