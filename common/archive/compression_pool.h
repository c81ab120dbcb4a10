// Compresses blocks of entry data on all cores. Every block's output depends only on its own
// bytes, its level and the dictionary it is given, never on which thread ran it or when, so an
// archive comes out byte for byte the same whatever the number of threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

namespace vtx {

// Size of the blocks a large entry is cut into; each is compressed on its own with the 32 KiB
// before it as dictionary.
inline constexpr size_t kCompressionBlockSize = 1 << 20;
inline constexpr size_t kDeflateWindow = 32768;

// A block whose samples do not shrink by deflate is written as stored deflate blocks: the
// choice depends on the block's bytes alone, so the output stays the same on every run.
inline constexpr size_t kSampleSize = 4096;
inline constexpr size_t kSampleCount = 4;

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

struct CompressionBlock {
  // Makes a used block ready for new data; its buffers keep their memory.
  void Reuse() {
    input.resize(0);
    dictionary.resize(0);
    output.resize(0);
    level = 0;
    last = false;
    crc32 = 0;
    error = nullptr;
    done = false;
  }

  ByteBuffer input;
  ByteBuffer dictionary;  // the bytes before this block in the entry (at most 32 KiB)
  int level = 0;          // 0 stores: only the CRC is computed
  bool last = false;      // the entry's last block ends the deflate stream

  ByteBuffer output;
  uint32_t crc32 = 0;  // of the input alone
  std::exception_ptr error;
  bool done = false;
};

class CompressionPool {
 public:
  explicit CompressionPool(unsigned threads);
  ~CompressionPool();
  CompressionPool(const CompressionPool&) = delete;
  CompressionPool& operator=(const CompressionPool&) = delete;

  void Submit(std::shared_ptr<CompressionBlock> block);
  // Waits for the block; raises what its compression raised.
  void Wait(CompressionBlock& block);
  unsigned Threads() const { return static_cast<unsigned>(workers_.size()); }

 private:
  void Work(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any work_ready_;
  std::condition_variable block_done_;
  std::deque<std::shared_ptr<CompressionBlock>> queue_;
  std::vector<std::jthread> workers_;
};

// Compresses one block in the calling thread; the pool's workers run exactly this.
class BlockCompressor {
 public:
  BlockCompressor() = default;
  ~BlockCompressor();
  BlockCompressor(const BlockCompressor&) = delete;
  BlockCompressor& operator=(const BlockCompressor&) = delete;
  void Compress(CompressionBlock& block);

 private:
  struct Deflater;
  Deflater& Prepare(int level);
  bool LooksIncompressible(const ByteBuffer& input);
  std::vector<std::unique_ptr<Deflater>> deflaters_;  // one per level in use
  std::vector<uint8_t> sample_output_;
};

}  // namespace vtx
