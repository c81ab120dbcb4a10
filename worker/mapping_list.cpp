/*
 * Keeps the mapping lines behind one mutex that every method takes for its whole run. Callers get
 * copies, so they can work through Pending without holding the lock and then report each success
 * through MarkMapped.
 */
#include "worker/mapping_list.h"

#include "base/strings.h"

namespace vtx::worker {

void MappingList::Reset(std::vector<std::string> entries) {
  std::lock_guard guard(lock_);
  entries_ = std::move(entries);
}

void MappingList::Clear() {
  std::lock_guard guard(lock_);
  entries_.clear();
}

std::vector<std::string> MappingList::Entries() const {
  std::lock_guard guard(lock_);
  return entries_;
}

void MappingList::AddNew(const std::vector<std::string>& entries) {
  std::lock_guard guard(lock_);
  for (const auto& entry : entries) {
    std::string wanted = UpperCase(entry);
    bool known = false;
    for (const auto& existing : entries_) {
      // The search is for a part, not the whole, so ";X:=//srv/a" still matches a new "x:=//SRV/a"
      // despite its mark. Entries added earlier in this call are compared too.
      if (UpperCase(existing).find(wanted) != std::string::npos) {
        known = true;
        break;
      }
    }
    if (!known) entries_.push_back(entry);
  }
}

std::vector<std::string> MappingList::Pending() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> pending;
  for (const auto& entry : entries_)
    if (entry.empty() || entry.front() != kMappedMark) pending.push_back(entry);
  return pending;
}

void MappingList::MarkMapped(const std::string& entry) {
  std::lock_guard guard(lock_);
  for (auto& existing : entries_) {
    // The text must match exactly. If the list was replaced or emptied in the meantime, nothing is
    // marked.
    if (existing == entry) {
      existing.insert(existing.begin(), kMappedMark);
      return;
    }
  }
}

}  // namespace vtx::worker
