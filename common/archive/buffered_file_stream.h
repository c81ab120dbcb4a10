// The archive file on the disk: writes are gathered into large blocks, since the writer hands
// on many small pieces (headers, compressed blocks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/stream.h"
#include "platform/file_stream.h"

namespace vtx {

class BufferedFileStream : public TStream {
 public:
  BufferedFileStream(const std::string& path, uint32_t mode);
  // Buffered bytes must be handed on by Flush before; what is left is written without a word.
  ~BufferedFileStream() override;

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t size) override;
  bool CanShrink() const override { return true; }
  void Flush() override;
  // Flush and make the bytes durable on the disk.
  void FlushToDisk();
  TFileStream& File() { return file_; }

 private:
  static constexpr size_t kBufferSize = 1 << 20;
  TFileStream file_;
  std::vector<uint8_t> pending_;
};

}  // namespace vtx
