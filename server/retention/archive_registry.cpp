#include "server/retention/archive_registry.h"

#include "platform/file_io.h"

namespace vtx {

std::string ArchiveRegistry::Identity(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return path;
  auto folder = fs::Status(slash == 0 ? "/" : path.substr(0, slash), true);
  if (!folder) return path;
  return std::to_string(folder->device) + ":" + std::to_string(folder->inode) + path.substr(slash);
}

ArchiveRegistry::Hold::~Hold() {
  if (owner_) owner_->Release(path_);
}

std::optional<ArchiveRegistry::Hold> ArchiveRegistry::TryRead(const std::string& path) {
  std::string key = Identity(path);
  std::lock_guard guard(lock_);
  int& uses = uses_[key];
  if (uses == kTaken) return std::nullopt;
  ++uses;
  return Hold(this, std::move(key));
}

std::optional<ArchiveRegistry::Hold> ArchiveRegistry::TryTake(const std::string& path) {
  if (written_elsewhere_ && written_elsewhere_(path)) return std::nullopt;
  std::string key = Identity(path);
  std::lock_guard guard(lock_);
  auto [it, added] = uses_.try_emplace(key, 0);
  if (it->second != 0) return std::nullopt;
  it->second = kTaken;
  return Hold(this, std::move(key));
}

bool ArchiveRegistry::InUse(const std::string& path) const {
  if (written_elsewhere_ && written_elsewhere_(path)) return true;
  const std::string key = Identity(path);
  std::lock_guard guard(lock_);
  auto it = uses_.find(key);
  return it != uses_.end() && it->second != 0;
}

bool ArchiveRegistry::BeingWritten(const std::string& path) const {
  if (written_elsewhere_ && written_elsewhere_(path)) return true;
  const std::string key = Identity(path);
  std::lock_guard guard(lock_);
  auto it = uses_.find(key);
  return it != uses_.end() && it->second == kTaken;
}

void ArchiveRegistry::Release(const std::string& key) noexcept {
  std::lock_guard guard(lock_);
  auto it = uses_.find(key);
  if (it == uses_.end()) return;
  if (it->second == kTaken || --it->second <= 0) uses_.erase(it);
}

}  // namespace vtx
