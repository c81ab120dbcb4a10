// A growable byte buffer for block-sized data that is overwritten right after it grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace vtx {

// A byte buffer that is not cleared when it grows: blocks are filled right after, and clearing
// a megabyte per block costs as much as a good part of its compression.
class ByteBuffer {
 public:
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() { return {data_.get(), size_}; }
  void resize(size_t size) {
    if (size > capacity_) {
      auto bigger = std::make_unique_for_overwrite<uint8_t[]>(size);
      if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      capacity_ = size;
    }
    size_ = size;
  }
  void assign(const uint8_t* bytes, size_t count) {
    size_ = 0;
    resize(count);
    if (count > 0) std::memcpy(data_.get(), bytes, count);
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace vtx
