// The read-only, seekable source that the archive writer reads a file through: the file itself,
// or a consistent view of it while other programs change it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file_stream.h"

namespace vtx {

class TSourceStream {
 public:
  virtual ~TSourceStream() = default;
  virtual size_t Read(void* buffer, size_t count) = 0;
  virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
  virtual int64_t Size() = 0;
  virtual int64_t Position() const = 0;
};

}  // namespace vtx
