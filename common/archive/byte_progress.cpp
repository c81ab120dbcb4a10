#include "common/archive/byte_progress.h"

#include <algorithm>

namespace vtx {

void ByteProgress::Start(int64_t total_bytes) {
  *this = {};
  total_ = std::max<int64_t>(total_bytes, 0);
  Update();
}

void ByteProgress::StartFile(int64_t size) {
  file_size_ = std::max<int64_t>(size, 0);
  file_read_ = 0;
}

void ByteProgress::Read(int64_t bytes) {
  file_read_ += std::max<int64_t>(bytes, 0);
  Update();
}

void ByteProgress::EndFile() {
  done_ += file_size_;
  file_size_ = 0;
  file_read_ = 0;
  Update();
}

double ByteProgress::FilePercent() const {
  if (file_size_ == 0) return 100.0;
  return 100.0 * static_cast<double>(std::min(file_read_, file_size_)) /
         static_cast<double>(file_size_);
}

// A file that grew since the walk counts no more than its size as found.
void ByteProgress::Update() {
  if (total_ == 0) {
    shown_ = 100.0;
    return;
  }
  const int64_t counted = std::min(done_ + std::min(file_read_, file_size_), total_);
  shown_ = std::max(shown_, 100.0 * static_cast<double>(counted) / static_cast<double>(total_));
}

}  // namespace vtx
