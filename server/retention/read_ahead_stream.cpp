#include "server/retention/read_ahead_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errors.h"

namespace vtx {

ReadAheadFileStream::ReadAheadFileStream(const std::string& path)
    : file_(path, fmOpenRead | fmShareDenyNone), size_(file_.Size()) {}

size_t ReadAheadFileStream::Read(void* buffer, size_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < count && position_ < size_) {
    const int64_t window_end = window_start_ + static_cast<int64_t>(window_.size());
    if (position_ < window_start_ || position_ >= window_end) {
      const size_t left = count - done;
      if (left >= kWindow) {  // a large piece goes straight through
        const size_t n = file_.ReadAt(position_, out + done, left);
        if (n == 0) break;
        done += n;
        position_ += static_cast<int64_t>(n);
        continue;
      }
      window_.resize(kWindow);
      window_.resize(file_.ReadAt(position_, window_.data(), kWindow));
      window_start_ = position_;
      if (window_.empty()) break;
      continue;
    }
    const size_t n = std::min(count - done, static_cast<size_t>(window_end - position_));
    std::memcpy(out + done, window_.data() + (position_ - window_start_), n);
    done += n;
    position_ += static_cast<int64_t>(n);
  }
  return done;
}

size_t ReadAheadFileStream::Write(const void*, size_t) {
  throw EStreamError(EBADF, "Strumień tylko do odczytu: " + file_.Path());
}

int64_t ReadAheadFileStream::Seek(int64_t offset, SeekOrigin origin) {
  const int64_t base = origin == SeekOrigin::kBeginning ? 0
                       : origin == SeekOrigin::kCurrent ? position_
                                                        : size_;
  position_ = std::clamp<int64_t>(base + offset, 0, size_);
  return position_;
}

}  // namespace vtx
