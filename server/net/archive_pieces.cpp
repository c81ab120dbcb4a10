/*
 * Keeps, for each archive path, the merged byte ranges written so far, a damage flag, a size limit
 * and the station that owns it. Begin opens a record, Written and MarkDamaged update it by path
 * alone, and Take or ForgetUnstarted removes it. Each ArchivePieces method holds lock_ for its
 * whole body and none calls another, so the plain mutex is never locked twice by one thread.
 */
#include "server/net/archive_pieces.h"

#include <algorithm>

#include "server/model/task_names.h"

namespace vtx {

void WrittenRanges::Add(int64_t offset, int64_t length) {
  if (length <= 0) return;
  int64_t start = offset, end = offset + length;
  // Only the range just before this one can reach back to start. Touching ranges join as well:
  // with 0-60 and 100-150 stored, adding 60-100 first absorbs 0-60, then 100-150, and leaves the
  // single range 0-150.
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) {
    auto before = std::prev(it);
    if (before->second >= start) {
      start = before->first;
      if (before->second > end) end = before->second;
      it = ranges_.erase(before);
    }
  }
  while (it != ranges_.end() && it->first <= end) {
    if (it->second > end) end = it->second;
    it = ranges_.erase(it);
  }
  ranges_.emplace(start, end);
}

std::optional<int64_t> WrittenRanges::FirstGap(int64_t size) const {
  int64_t covered = 0;
  for (const auto& [start, end] : ranges_) {
    if (covered >= size) break;
    if (start > covered) return covered;
    if (end > covered) covered = end;
  }
  if (covered < size) return covered;
  return std::nullopt;
}

void ArchivePieces::Begin(const std::string& path, const std::string& station, int64_t size_limit) {
  std::lock_guard guard(lock_);
  std::erase_if(records_,
                [&](const auto& entry) { return SameName(entry.second.station, station); });
  Record record;
  record.station = station;
  // The clamp keeps the limit between 0 and kMaxArchiveOffset, so a caller can subtract a piece's
  // size from it without overflow.
  record.size_limit = std::clamp<int64_t>(size_limit, 0, kMaxArchiveOffset);
  records_[path] = std::move(record);
}

void ArchivePieces::Written(const std::string& path, int64_t offset, int64_t length) {
  std::lock_guard guard(lock_);
  auto it = records_.find(path);
  if (it != records_.end()) it->second.written.Add(offset, length);
}

void ArchivePieces::MarkDamaged(const std::string& path) {
  std::lock_guard guard(lock_);
  auto it = records_.find(path);
  if (it != records_.end()) it->second.damaged = true;
}

bool ArchivePieces::AskedFor(const std::string& path, const std::string& station) const {
  std::lock_guard guard(lock_);
  auto it = records_.find(path);
  return it != records_.end() && SameName(it->second.station, station);
}

std::optional<int64_t> ArchivePieces::SizeLimit(const std::string& path,
                                                const std::string& station) const {
  std::lock_guard guard(lock_);
  auto it = records_.find(path);
  if (it == records_.end() || !SameName(it->second.station, station)) return std::nullopt;
  return it->second.size_limit;
}

std::optional<std::string> ArchivePieces::ForgetUnstarted(const std::string& station) {
  std::lock_guard guard(lock_);
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (!SameName(it->second.station, station) || it->second.written.RangeCount() > 0) continue;
    // The path is copied first, because erase destroys the key that it->first refers to.
    std::string path = it->first;
    records_.erase(it);
    return path;
  }
  return std::nullopt;
}

std::optional<ArchivePieces::Record> ArchivePieces::Take(const std::string& path,
                                                         const std::string& station) {
  std::lock_guard guard(lock_);
  auto it = records_.find(path);
  if (it == records_.end() || !SameName(it->second.station, station)) return std::nullopt;
  Record record = std::move(it->second);
  records_.erase(it);
  return record;
}

size_t ArchivePieces::Count() const {
  std::lock_guard guard(lock_);
  return records_.size();
}

}  // namespace vtx
