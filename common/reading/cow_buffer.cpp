/*
 * Keeps saved byte ranges as a sorted vector of chunks and lays them over buffers read from
 * elsewhere. Add first patches the incoming copy with bytes already held, then inserts it and
 * joins it with its neighbours. Because overlapping chunks agree after that patch, a merge may
 * drop either side's copy of the shared bytes.
 */
#include "common/reading/cow_buffer.h"

#include <algorithm>
#include <cstring>

#include "base/errors.h"
#include "common/reading/reading_errors.h"

namespace vtx {

TCOWChunk::TCOWChunk(int64_t offset, const uint8_t* data, int64_t size) : offset_(offset) {
  if (offset < 0 || size <= 0 || data == nullptr) throw ECOWChunk("Invalid parameter");
  data_.assign(data, data + size);
}

int64_t TCOWChunk::Overlay(uint8_t* target, int64_t size, int64_t offset) const {
  const int64_t from = std::max(offset, offset_);
  const int64_t to = std::min(offset + size, End());
  if (size <= 0 || to <= from) return 0;
  // from is never below offset or offset_, so both differences are valid indexes: a chunk 10..14
  // laid over [8, 24) lands at target + 2.
  if (target) std::memcpy(target + (from - offset), data_.data() + (from - offset_), to - from);
  return to - from;
}

void TCOWChunk::Merge(const TCOWChunk& next) {
  // A gap between the two would be filled by nothing; both mean the caller's order is wrong.
  if (next.offset_ < offset_ || next.offset_ > End()) {
    throw ECOWChunk("Cannot merge objects: invalid order");
  }
  if (next.End() <= End()) return;
  // Bytes both chunks hold are skipped: 0..4 merged with 2..6 gives a skip of 2 and appends the
  // last 2.
  const int64_t skip = End() - next.offset_;
  data_.insert(data_.end(), next.data_.begin() + skip, next.data_.end());
}

void TCOWBuffer::Add(const uint8_t* data, int64_t size, int64_t offset) {
  TCOWChunk chunk(offset, data, size);
  // What was saved before is older than this copy of the same bytes.
  Overlay(chunk.MutableData(), size, offset);
  const auto at =
      std::upper_bound(chunks_.begin(), chunks_.end(), offset,
                       [](int64_t value, const TCOWChunk& c) { return value < c.Offset(); });
  // Taken before the insert, which invalidates the iterator.
  const size_t index = static_cast<size_t>(at - chunks_.begin());
  chunks_.insert(at, std::move(chunk));
  MergeNeighbours(index);
}

void TCOWBuffer::MergeNeighbours(size_t inserted) {
  // Starts one chunk earlier, since the predecessor may reach into the new chunk.
  size_t i = inserted > 0 ? inserted - 1 : 0;
  while (i + 1 < chunks_.size()) {
    if (chunks_[i].End() >= chunks_[i + 1].Offset()) {
      chunks_[i].Merge(chunks_[i + 1]);
      chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      continue;
    }
    // Past the inserted chunk, a gap ends the work: the later chunks were already apart.
    if (i >= inserted) break;
    ++i;
  }
}

int64_t TCOWBuffer::Overlay(uint8_t* target, int64_t size, int64_t offset) const {
  if (size <= 0) return 0;
  // The search needs ends in rising order, which sorted chunks that do not overlap give.
  auto it = std::partition_point(chunks_.begin(), chunks_.end(),
                                 [offset](const TCOWChunk& c) { return c.End() <= offset; });
  int64_t covered = 0;
  for (; it != chunks_.end() && it->Offset() < offset + size && covered < size; ++it) {
    covered += it->Overlay(target, size, offset);
  }
  return covered;
}

int64_t TCOWBuffer::TotalSize() const {
  int64_t total = 0;
  for (const auto& c : chunks_) total += c.Size();
  return total;
}

}  // namespace vtx
