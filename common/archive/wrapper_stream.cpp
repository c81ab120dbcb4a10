/*
 * Sends written bytes out through the callback while holding back a window of recent ones. The
 * window covers stream positions from window_start_ up to window_end_, and the first byte of
 * buffer_ belongs to window_start_. Write sends what lies before the window directly, puts the
 * rest into the window and flushes when the position no longer fits.
 */
#include "common/archive/wrapper_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errors.h"

namespace vtx {

// The buffer is at least twice kKeepSize, so a flush of a full window that keeps kKeepSize bytes
// frees at least as many. A cache_size of 200000 gives 265600 bytes, and 0 gives 131200.
TZipForgeWrapperStream::TZipForgeWrapperStream(std::string archive_name, int64_t cache_size,
                                               WriteCallback callback)
    : archive_name_(std::move(archive_name)),
      callback_(std::move(callback)),
      buffer_(static_cast<size_t>(std::max(cache_size, kKeepSize) + kKeepSize)) {}

TZipForgeWrapperStream::~TZipForgeWrapperStream() {
  try {
    Finish();
  } catch (...) {  // the owner calls Finish to learn of a failure
  }
}

void TZipForgeWrapperStream::Send(const uint8_t* data, size_t count, int64_t position) {
  if (count > 0) callback_(data, archive_name_, count, position);
}

size_t TZipForgeWrapperStream::Write(const void* data, size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t left = count;
  // A write that starts before the window is split: with the window at 200000, 10 bytes written at
  // 199995 send 5 at once and leave 5 for the window.
  if (position_ < window_start_) {
    size_t direct = static_cast<size_t>(std::min<int64_t>(window_start_ - position_, left));
    Send(bytes, direct, position_);
    bytes += direct;
    left -= direct;
    position_ += static_cast<int64_t>(direct);
  }
  const int64_t capacity = WindowCapacity();
  while (left > 0) {
    if (position_ >= window_start_ && position_ < window_start_ + capacity) {
      // A position beyond what the window holds leaves a gap: it reads as zeros, not as
      // whatever the buffer held before.
      if (position_ > window_end_)
        std::memset(buffer_.data() + (window_end_ - window_start_), 0,
                    static_cast<size_t>(position_ - window_end_));
      size_t n = static_cast<size_t>(std::min<int64_t>(window_start_ + capacity - position_, left));
      std::memcpy(buffer_.data() + (position_ - window_start_), bytes, n);
      bytes += n;
      left -= n;
      position_ += static_cast<int64_t>(n);
      window_end_ = std::max(window_end_, position_);
    } else {
      // The part before the window is done, so the position is past its capacity here. The flush
      // moves the window to take the position in, and the loop tries again.
      FlushWindow(kKeepSize);
    }
  }
  size_ = std::max(size_, position_);
  return count;
}

void TZipForgeWrapperStream::FlushWindow(int64_t keep_limit) {
  int64_t filled = window_end_ - window_start_;
  // A tail is kept only when writing goes on at the window's end: of 265600 bytes, 200000 are sent
  // and 65600 move to the front. After a seek elsewhere, everything is sent and an empty window
  // opens at the position.
  int64_t kept = position_ == window_end_ ? std::min(keep_limit, filled) : 0;
  Send(buffer_.data(), static_cast<size_t>(filled - kept), window_start_);
  if (kept > 0)
    std::memmove(buffer_.data(), buffer_.data() + (filled - kept), static_cast<size_t>(kept));
  window_end_ = position_;
  window_start_ = position_ - kept;
}

void TZipForgeWrapperStream::Finish() {
  if (window_end_ > window_start_) {
    int64_t saved = position_;
    // FlushWindow derives the new window from position_, so the end is put there for the call and
    // the real position restored afterwards.
    position_ = window_end_;
    FlushWindow(0);
    position_ = saved;
    // The empty window goes to the furthest point, so a later patch of bytes already sent lies
    // before it and goes out directly.
    window_start_ = window_end_ = std::max(window_end_, position_);
  }
}

size_t TZipForgeWrapperStream::Read(void* buffer, size_t count) {
  if (position_ < window_start_ || position_ + static_cast<int64_t>(count) > window_end_)
    throw EStreamError(EIO, "Nie można odczytać danych archiwum, które zostały już wysłane.");
  std::memcpy(buffer, buffer_.data() + (position_ - window_start_), count);
  position_ += static_cast<int64_t>(count);
  return count;
}

int64_t TZipForgeWrapperStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t base = origin == SeekOrigin::kBeginning ? 0
                 : origin == SeekOrigin::kCurrent ? position_
                                                  : size_;
  // Only positions below 0 are refused. Moving past the end is allowed and leaves size_ alone
  // until something is written there.
  if (base + offset < 0) throw EStreamError(EINVAL, "Niepoprawna pozycja w strumieniu.");
  position_ = base + offset;
  return position_;
}

}  // namespace vtx
