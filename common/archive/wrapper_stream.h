// The worker's archive output: the writer's bytes go out through a callback with the position
// where they belong. A window of recent bytes lets the writer go back and complete headers
// without sending them twice; older positions are sent again on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/stream.h"

namespace vtx {

class TZipForgeWrapperStream : public TStream {
 public:
  using WriteCallback = std::function<void(const uint8_t* data, const std::string& archive_name,
                                           size_t count, int64_t position)>;
  static constexpr int64_t kKeepSize = 65600;

  TZipForgeWrapperStream(std::string archive_name, int64_t cache_size, WriteCallback callback);
  // Sends what the window still holds; a failure here can only be reported by Finish.
  ~TZipForgeWrapperStream() override;

  size_t Write(const void* data, size_t count) override;
  // Reads only bytes the window holds; anything else is an error, never made-up bytes.
  size_t Read(void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return size_; }
  void SetSize(int64_t size) override { size_ = size; }
  // Sends everything the window holds (nothing kept).
  void Finish();

  int64_t WindowCapacity() const { return static_cast<int64_t>(buffer_.size()); }
  int64_t WindowStart() const { return window_start_; }
  int64_t WindowEnd() const { return window_end_; }

 private:
  void FlushWindow(int64_t keep_limit);
  void Send(const uint8_t* data, size_t count, int64_t position);

  std::string archive_name_;
  WriteCallback callback_;
  int64_t position_ = 0;
  int64_t size_ = 0;
  std::vector<uint8_t> buffer_;
  int64_t window_start_ = 0;
  int64_t window_end_ = 0;
};

}  // namespace vtx
