// A growable memory stream whose growth step grows by 8 KiB at every reallocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace vtx {

class TFastMemoryStream {
 public:
  enum class Origin { kBeginning, kCurrent, kEnd };

  TFastMemoryStream() = default;

  size_t Write(const void* data, size_t count);
  size_t Read(void* data, size_t count);
  int64_t Seek(int64_t offset, Origin origin);
  void SetSize(size_t size);
  void Clear() { SetSize(0); }

  size_t Size() const { return size_; }
  size_t Position() const { return position_; }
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
