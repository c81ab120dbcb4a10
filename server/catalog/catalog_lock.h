// The claim of one process on a catalog: an exclusive lock on a file beside it, held for as
// long as the server (or the tool) works with the catalog. A second process is refused.
#pragma once

#include <string>

#include "platform/file_io.h"

namespace vtx {

class CatalogLock {
 public:
  CatalogLock() = default;
  // Raises EOSError when another process holds the catalog or the lock file cannot be made.
  static CatalogLock Acquire(const std::string& home);
  bool Held() const { return fd_.Valid(); }
  void Release() { fd_.Reset(); }

 private:
  explicit CatalogLock(fs::UniqueFd fd) : fd_(std::move(fd)) {}
  fs::UniqueFd fd_;
};

}  // namespace vtx
