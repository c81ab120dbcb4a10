// The streams that keep their bytes in memory: a vector the caller may take the bytes from,
// and a raw block whose growth step grows by 8 KiB at every reallocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/stream.h"

namespace vtx {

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

class TFastMemoryStream : public TStream {
 public:
  TFastMemoryStream() = default;

  size_t Write(const void* data, size_t count) override;
  size_t Read(void* data, size_t count) override;
  // A position before the start is taken as the start.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(size_); }
  void SetSize(int64_t size) override;
  bool CanShrink() const override { return true; }
  void Clear() { SetSize(0); }

  size_t Capacity() const { return capacity_; }
  size_t GrowthStep() const { return step_; }
  const uint8_t* Data() const { return memory_.get(); }
  uint8_t* Data() { return memory_.get(); }
  std::span<const uint8_t> Bytes() const { return {memory_.get(), size_}; }

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  void SetCapacity(size_t requested);

  std::unique_ptr<uint8_t, FreeDeleter> memory_;
  size_t size_ = 0;
  size_t position_ = 0;
  size_t capacity_ = 0;
  size_t step_ = 0;
};

}  // namespace vtx
