// Compresses blocks of entry data on all cores. Every block's output depends only on its own
// bytes, its level and the dictionary it is given, never on which thread ran it or when, so an
// archive comes out byte for byte the same whatever the number of threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/archive/byte_buffer.h"
#include "common/archive/deflate_engine.h"

namespace vtx {

// Size of the blocks a large entry is cut into; each is compressed on its own with the 32 KiB
// before it as dictionary.
inline constexpr size_t kCompressionBlockSize = 1 << 20;
inline constexpr size_t kDeflateWindow = 32768;

// A block whose samples do not shrink by deflate is written as stored deflate blocks: the
// choice depends on the block's bytes alone, so the output stays the same on every run.
// An entry of a single block is deflated without sampling: its samples would be much of the
// entry (most files are small), and a single block that does not shrink is stored anyway.
inline constexpr size_t kSampleSize = 4096;
inline constexpr size_t kSampleCount = 4;

struct CompressionBlock {
  // Makes a used block ready for new data; its buffers keep their memory.
  void Reuse() {
    input.resize(0);
    dictionary.resize(0);
    output.resize(0);
    level = 0;
    last = false;
    whole_entry = false;
    crc32 = 0;
    error = nullptr;
    done = false;
  }

  ByteBuffer input;
  ByteBuffer dictionary;     // the bytes before this block in the entry (at most 32 KiB)
  int level = 0;             // 0 stores: only the CRC is computed
  bool last = false;         // the entry's last block ends the deflate stream
  bool whole_entry = false;  // the entry's only block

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
  void Compress(CompressionBlock& block);

  bool LooksIncompressible(const CompressionBlock& block);
  BlockDeflater deflater_;
};

}  // namespace vtx
