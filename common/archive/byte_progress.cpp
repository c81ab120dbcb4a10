#include "common/archive/byte_progress.h"

#include <algorithm>

namespace vtx {

void ByteProgress::Start(int64_t total_bytes) {
  *this = {};
  total_ = std::max<int64_t>(total_bytes, 0);
  Update();
}

void ByteProgress::StartFile(std::string name, int64_t size) {
  files_.push_back({std::move(name), std::max<int64_t>(size, 0)});
}

void ByteProgress::Read(int64_t bytes) {
  if (!files_.empty()) files_.back().read += std::max<int64_t>(bytes, 0);
}

void ByteProgress::Written(int64_t bytes) {
  written_ += std::max<int64_t>(bytes, 0);
  for (File& file : files_) {
    const int64_t part = std::min(bytes, file.read - file.written);
    file.written += part;
    bytes -= part;
    if (bytes <= 0) break;
  }
  DropWritten();
  Update();
}

void ByteProgress::RetryFile() {
  if (files_.empty()) return;
  files_.back().read = 0;
  files_.back().written = 0;
}

// A file that grew since the walk settles nothing: its read bytes count as they are written.
void ByteProgress::EndFile() {
  if (files_.empty()) return;
  File& file = files_.back();
  file.ended = true;
  settled_ += file.size - std::min(file.read, file.size);
  DropWritten();
  Update();
}

void ByteProgress::Finish() {
  files_.clear();
  shown_ = 100.0;
}

std::optional<ByteProgress::InHand> ByteProgress::FileInHand() const {
  if (files_.empty()) return std::nullopt;
  const File& file = files_.front();
  if (file.size == 0) return InHand{file.name, 100.0};
  return InHand{file.name, 100.0 * static_cast<double>(std::min(file.written, file.size)) /
                               static_cast<double>(file.size)};
}

void ByteProgress::DropWritten() {
  while (!files_.empty() && files_.front().ended && files_.front().written >= files_.front().read)
    files_.pop_front();
}

void ByteProgress::Update() {
  if (total_ == 0) {
    shown_ = 100.0;
    return;
  }
  const int64_t counted = std::min(written_ + settled_, total_);
  shown_ = std::max(shown_, 100.0 * static_cast<double>(counted) / static_cast<double>(total_));
}

}  // namespace vtx
