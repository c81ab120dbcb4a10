/*
 * Implements two in-memory streams that share one model: a size, and a position that Read and
 * Write advance and Seek moves. A position may lie past the end; reading there gives 0 bytes, and
 * a write moves the end. TMemoryStream leaves storage to its vector, while TFastMemoryStream
 * manages a raw block through SetCapacity.
 */
#include "common/memory_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errors.h"

namespace vtx {

size_t TMemoryStream::Read(void* buffer, size_t count) {
  if (position_ >= bytes_.size()) return 0;
  size_t n = std::min(count, bytes_.size() - position_);
  std::memcpy(buffer, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

size_t TMemoryStream::Write(const void* buffer, size_t count) {
  if (count == 0) return 0;
  // A write past the end fills the gap with zeros: with 4 bytes held and the position at 6,
  // writing 2 bytes gives size 8, with bytes 4 and 5 zero.
  if (position_ + count > bytes_.size()) bytes_.resize(position_ + count);
  std::memcpy(bytes_.data() + position_, buffer, count);
  position_ += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t base = origin == SeekOrigin::kBeginning ? 0
                 : origin == SeekOrigin::kCurrent ? static_cast<int64_t>(position_)
                                                  : static_cast<int64_t>(bytes_.size());
  int64_t target = base + offset;
  if (target < 0) throw EStreamError(EINVAL, "Niepoprawna pozycja w strumieniu.");
  position_ = static_cast<size_t>(target);
  return target;
}

void TMemoryStream::SetSize(int64_t size) {
  if (size < 0) throw EStreamError(EINVAL, "Niepoprawny rozmiar strumienia.");
  bytes_.resize(static_cast<size_t>(size));
  if (position_ > bytes_.size()) position_ = bytes_.size();
}

void TFastMemoryStream::SetCapacity(size_t requested) {
  if (requested > 0 && requested != size_) {
    // The step grows first, then the request is rounded up to a multiple of it. At the third
    // growth the step is 24576, so a request for 30000 bytes gives 49152.
    step_ += 8192;
    requested = (requested + step_ - 1) / step_ * step_;
  }
  if (requested == capacity_) return;
  if (requested == 0) {
    memory_.reset();
    capacity_ = 0;
    return;
  }
  // On failure realloc leaves the old block alone and memory_ still owns it. On success the old
  // pointer is no longer valid, so it must be released, not freed, before the new one is stored.
  void* grown = std::realloc(memory_.get(), requested);
  if (!grown) throw EStreamError(ENOMEM, "Brak pamięci podczas rozszania strumienia pamięci");
  (void)memory_.release();
  memory_.reset(static_cast<uint8_t*>(grown));
  capacity_ = requested;
}

void TFastMemoryStream::SetSize(int64_t size) {
  if (size < 0) throw EStreamError(EINVAL, "Niepoprawny rozmiar strumienia.");
  const auto wanted = static_cast<size_t>(size);
  // Shrinking keeps the block for reuse; only size 0 gives the memory back.
  if (wanted > capacity_ || wanted == 0) SetCapacity(wanted);
  size_ = wanted;
  if (position_ > size_) position_ = size_;
}

size_t TFastMemoryStream::Write(const void* data, size_t count) {
  if (count == 0) return 0;
  size_t end = position_ + count;
  if (end > size_) {
    if (end > capacity_) SetCapacity(end);
    size_ = end;
  }
  std::memcpy(memory_.get() + position_, data, count);
  position_ = end;
  return count;
}

size_t TFastMemoryStream::Read(void* data, size_t count) {
  if (position_ >= size_) return 0;
  size_t n = std::min(count, size_ - position_);
  std::memcpy(data, memory_.get() + position_, n);
  position_ += n;
  return n;
}

int64_t TFastMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t base = origin == SeekOrigin::kBeginning ? 0
                 : origin == SeekOrigin::kCurrent ? static_cast<int64_t>(position_)
                                                  : static_cast<int64_t>(size_);
  int64_t target = base + offset;
  if (target < 0) target = 0;
  position_ = static_cast<size_t>(target);
  return target;
}

}  // namespace vtx
