// Original bytes of ranges that were overwritten after a snapshot began, laid over what is read
// from the file so that the reader sees the file as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>
#include "common/reading/reading_errors.h"

namespace vtx {

// One saved range of original bytes.
class TCOWChunk {
 public:
  // ECOWChunk "Invalid parameter" for a negative offset, a size of 0 or less, or no data.
  TCOWChunk(int64_t offset, const uint8_t* data, int64_t size);

  int64_t Offset() const { return offset_; }
  int64_t Size() const { return static_cast<int64_t>(data_.size()); }
  int64_t End() const { return offset_ + Size(); }
  const uint8_t* Data() const { return data_.data(); }

  // Copies the saved bytes inside [offset, offset + size) into target (target[0] stands for
  // the byte at offset) when a target is given; answers how many bytes of the range it covers.
  int64_t Overlay(uint8_t* target, int64_t size, int64_t offset) const;

  // Takes in the part of next that lies beyond this chunk's end. ECOWChunk "Cannot merge
  // objects: invalid order" when next starts before this chunk.
  void Merge(const TCOWChunk& next);

 private:
  friend class TCOWBuffer;
  uint8_t* MutableData() { return data_.data(); }
  int64_t offset_;
  std::vector<uint8_t> data_;
};

// The saved chunks, sorted by offset; after every insertion no two of them overlap or touch.
class TCOWBuffer {
 public:
  // Saves an original range. Bytes saved earlier win over a later copy of the same range:
  // they are older.
  void Add(const uint8_t* data, int64_t size, int64_t offset);

  // Copies the saved bytes inside [offset, offset + size) into target (when given); answers
  // how many bytes of the range the saved chunks cover.
  int64_t Overlay(uint8_t* target, int64_t size, int64_t offset) const;

  int64_t TotalSize() const;
  size_t Count() const { return chunks_.size(); }
  const std::vector<TCOWChunk>& Chunks() const { return chunks_; }
  void Clear() { chunks_.clear(); }

 private:
  void MergeNeighbours(size_t inserted);
  std::vector<TCOWChunk> chunks_;
};

}  // namespace vtx
