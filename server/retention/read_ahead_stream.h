// An archive read through a large window: a merge walks the entries of its archives front to
// back, and the many small seeks and reads of neighbouring headers and data then cost no
// system call each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/stream.h"
#include "platform/file_stream.h"

namespace vtx {

class ReadAheadFileStream : public TStream {
 public:
  explicit ReadAheadFileStream(const std::string& path);

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;  // raises: read only
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return size_; }

 private:
  static constexpr size_t kWindow = 1 << 20;

  TFileStream file_;
  int64_t size_ = 0;
  int64_t position_ = 0;
  std::vector<uint8_t> window_;
  int64_t window_start_ = 0;
};

}  // namespace vtx
