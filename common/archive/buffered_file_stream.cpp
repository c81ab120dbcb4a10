/*
 * Collects small writes in memory and hands them to the file in blocks of up to 1 MiB. Operations
 * that depend on the file's real state flush first, so bytes reach the file in the order they were
 * written.
 */
#include "common/archive/buffered_file_stream.h"

namespace vtx {

BufferedFileStream::BufferedFileStream(const std::string& path, uint32_t mode)
    : file_(path, mode) {}

BufferedFileStream::~BufferedFileStream() {
  try {
    Flush();
  } catch (...) {  // a destructor cannot report; callers flush before
  }
}

size_t BufferedFileStream::Read(void* buffer, size_t count) {
  Flush();
  return file_.Read(buffer, count);
}

size_t BufferedFileStream::Write(const void* buffer, size_t count) {
  if (pending_.size() + count > kBufferSize) Flush();
  // Anything pending was flushed by the line above, so a large piece can go straight to the file
  // without overtaking earlier bytes.
  if (count >= kBufferSize) return file_.Write(buffer, count);
  if (pending_.capacity() < kBufferSize) pending_.reserve(kBufferSize);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  pending_.insert(pending_.end(), bytes, bytes + count);
  return count;
}

int64_t BufferedFileStream::Seek(int64_t offset, SeekOrigin origin) {
  // Asking for the position does not break up the block being gathered; pending bytes count as
  // written.
  if (origin == SeekOrigin::kCurrent && offset == 0)
    return file_.Position() + static_cast<int64_t>(pending_.size());
  Flush();
  return file_.Seek(offset, origin);
}

int64_t BufferedFileStream::Size() {
  Flush();
  return file_.Size();
}

void BufferedFileStream::SetSize(int64_t size) {
  Flush();
  file_.SetSize(size);
}

void BufferedFileStream::Flush() {
  if (pending_.empty()) return;
  std::vector<uint8_t> bytes;
  // Emptied before the write, so that if it throws, the destructor does not write the same bytes
  // again. The swap below gives the memory back for reuse.
  bytes.swap(pending_);
  file_.Write(bytes.data(), bytes.size());
  bytes.clear();
  pending_.swap(bytes);
}

void BufferedFileStream::FlushToDisk() {
  Flush();
  file_.Flush();
}

}  // namespace vtx
