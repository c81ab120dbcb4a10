#include "server/retention/archive_registry.h"

namespace vtx {

ArchiveRegistry::Hold::~Hold() {
  if (owner_) owner_->Release(path_);
}

std::optional<ArchiveRegistry::Hold> ArchiveRegistry::TryRead(const std::string& path) {
  std::lock_guard guard(lock_);
  int& uses = uses_[path];
  if (uses == kTaken) return std::nullopt;
  ++uses;
  return Hold(this, path);
}

std::optional<ArchiveRegistry::Hold> ArchiveRegistry::TryTake(const std::string& path) {
  if (written_elsewhere_ && written_elsewhere_(path)) return std::nullopt;
  std::lock_guard guard(lock_);
  auto [it, added] = uses_.try_emplace(path, 0);
  if (it->second != 0) return std::nullopt;
  it->second = kTaken;
  return Hold(this, path);
}

bool ArchiveRegistry::InUse(const std::string& path) const {
  if (written_elsewhere_ && written_elsewhere_(path)) return true;
  std::lock_guard guard(lock_);
  auto it = uses_.find(path);
  return it != uses_.end() && it->second != 0;
}

void ArchiveRegistry::Release(const std::string& path) noexcept {
  std::lock_guard guard(lock_);
  auto it = uses_.find(path);
  if (it == uses_.end()) return;
  if (it->second == kTaken || --it->second <= 0) uses_.erase(it);
}

}  // namespace vtx
