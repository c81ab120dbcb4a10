// The one stream interface of the system: the archive code writes archives to it and reads
// their sources from it, the consistent-reading module hands out snapshots through it, and the
// memory streams keep bytes in it. Its seek origin is the file stream's, so that a stream over
// a file passes the origin on unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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

// Swallows what is written, so that an entry can be tested by extracting it nowhere.
class TNullStream : public TStream {
 public:
  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void*, size_t count) override { return count; }
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
};

}  // namespace vtx
