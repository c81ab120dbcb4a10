// The stream interface the archive code reads from and writes to, with the small streams that
// need nothing from the platform: memory and null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/file_stream.h"

namespace vtx {

class TStream {
 public:
  virtual ~TStream() = default;
  virtual size_t Read(void* buffer, size_t count) = 0;
  virtual size_t Write(const void* buffer, size_t count) = 0;
  virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
  virtual int64_t Size();
  // Streams that cannot change their size raise.
  virtual void SetSize(int64_t size);
  // Hands buffered bytes on; streams without a buffer have nothing to do.
  virtual void Flush() {}
  // Whether SetSize really cuts bytes off the end (a file, memory), so that a writer may go
  // back and overwrite.
  virtual bool CanShrink() const { return false; }

  int64_t Position() { return Seek(0, SeekOrigin::kCurrent); }
  // Reads exactly count bytes or raises EStreamError.
  void ReadExact(void* buffer, size_t count);
  // Writes all bytes or raises EStreamError.
  void WriteAll(const void* buffer, size_t count);
  void WriteAll(std::span<const uint8_t> bytes) { WriteAll(bytes.data(), bytes.size()); }
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
  void SetSize(int64_t size) override;
  bool CanShrink() const override { return true; }

  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  std::vector<uint8_t>& Bytes() { return bytes_; }
  std::string Text() const { return std::string(bytes_.begin(), bytes_.end()); }

 private:
  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
};

// Swallows what is written, so that an entry can be tested by extracting it nowhere.
class TNullStream : public TStream {
 public:
  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void*, size_t count) override { return count; }
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
};

// A file through the long-path file stream, with writes gathered into large blocks.
class TBufferedFileStream : public TStream {
 public:
  TBufferedFileStream(const std::string& path, uint32_t mode);
  // Buffered bytes must be handed on by Flush before; what is left is written without a word.
  ~TBufferedFileStream() override;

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
