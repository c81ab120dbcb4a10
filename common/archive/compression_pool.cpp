#include "common/archive/compression_pool.h"

namespace vtx {

// Deflates a few samples at the fastest level: when none of them shrinks, the whole block
// would not either, and searching it for matches would only cost time.
bool BlockCompressor::LooksIncompressible(const CompressionBlock& block) {
  const ByteBuffer& input = block.input;
  if (block.whole_entry || input.size() < kSampleSize * kSampleCount) return false;
  size_t packed = 0;
  for (size_t i = 0; i < kSampleCount; ++i)
    packed += deflater_.PackedSize(
        std::span(input.data() + i * (input.size() / kSampleCount), kSampleSize));
  return packed * 100 >= kSampleSize * kSampleCount * 97;
}

void BlockCompressor::Compress(CompressionBlock& block) {
  std::span<const uint8_t> input(block.input.data(), block.input.size());
  block.crc32 = Crc32(0, input);
  if (block.level == 0) return;
  int level = LooksIncompressible(block) ? 0 : block.level;
  deflater_.Deflate(level,
                    std::span<const uint8_t>(block.dictionary.data(), block.dictionary.size()),
                    input, block.last, block.output);
}

CompressionPool::CompressionPool(unsigned threads) {
  // With no worker, Wait would block forever.
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i)
    workers_.emplace_back([this](std::stop_token stop) { Work(stop); });
}

CompressionPool::~CompressionPool() {
  for (auto& w : workers_) w.request_stop();
  work_ready_.notify_all();
  workers_.clear();
}

void CompressionPool::Submit(std::shared_ptr<CompressionBlock> block) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(block));
  }
  work_ready_.notify_one();
}

void CompressionPool::Wait(CompressionBlock& block) {
  std::unique_lock lock(mutex_);
  block_done_.wait(lock, [&] { return block.done; });
  if (block.error) std::rethrow_exception(block.error);
}

void CompressionPool::Work(std::stop_token stop) {
  BlockCompressor compressor;
  while (true) {
    std::shared_ptr<CompressionBlock> block;
    {
      std::unique_lock lock(mutex_);
      // After a stop request this returns false only once the queue is empty, so blocks already
      // submitted are still finished.
      if (!work_ready_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      block = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      compressor.Compress(*block);
    } catch (...) {
      // An exception leaving the thread would end the program; it is kept for Wait to raise.
      block->error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      block->done = true;
    }
    // Callers may be waiting for different blocks, so all are woken to check their own.
    block_done_.notify_all();
  }
}

}  // namespace vtx
