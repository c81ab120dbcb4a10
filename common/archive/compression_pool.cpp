#include "common/archive/compression_pool.h"

#include <zlib.h>

#include "base/errors.h"

namespace vtx {
namespace {

void CheckZ(int result, const char* what) {
  if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
    throw EVTXException(58, std::string("Błąd kompresji danych (") + what + ").");
}

}  // namespace

struct BlockCompressor::Deflater {
  explicit Deflater(int compression_level) : level(compression_level) {
    CheckZ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), "init");
  }
  ~Deflater() { deflateEnd(&z); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  z_stream z{};
  int level;
};

BlockCompressor::~BlockCompressor() = default;

BlockCompressor::Deflater& BlockCompressor::Prepare(int level) {
  for (auto& d : deflaters_) {
    if (d->level != level) continue;
    CheckZ(deflateReset(&d->z), "reset");
    return *d;
  }
  deflaters_.push_back(std::make_unique<Deflater>(level));
  return *deflaters_.back();
}

// Deflates a few samples at the fastest level: when none of them shrinks, the whole block
// would not either, and searching it for matches would only cost time.
bool BlockCompressor::LooksIncompressible(const ByteBuffer& input) {
  if (input.size() < kSampleSize * kSampleCount) return false;
  size_t packed = 0;
  for (size_t i = 0; i < kSampleCount; ++i) {
    z_stream* z = &Prepare(1).z;
    sample_output_.resize(deflateBound(z, kSampleSize));
    z->next_in = const_cast<uint8_t*>(input.data() + i * (input.size() / kSampleCount));
    z->avail_in = static_cast<uInt>(kSampleSize);
    z->next_out = sample_output_.data();
    z->avail_out = static_cast<uInt>(sample_output_.size());
    if (deflate(z, Z_FINISH) != Z_STREAM_END) return false;
    packed += sample_output_.size() - z->avail_out;
  }
  return packed * 100 >= kSampleSize * kSampleCount * 97;
}

void BlockCompressor::Compress(CompressionBlock& block) {
  block.crc32 = static_cast<uint32_t>(crc32_z(0, block.input.data(), block.input.size()));
  if (block.level == 0) return;
  int level = LooksIncompressible(block.input) ? 0 : block.level;
  z_stream* z = &Prepare(level).z;
  if (!block.dictionary.empty())
    CheckZ(deflateSetDictionary(z, block.dictionary.data(),
                                static_cast<uInt>(block.dictionary.size())),
           "dictionary");
  block.output.resize(deflateBound(z, block.input.size()) + 64);
  z->next_in = block.input.data();
  z->avail_in = static_cast<uInt>(block.input.size());
  z->next_out = block.output.data();
  z->avail_out = static_cast<uInt>(block.output.size());
  int result = deflate(z, block.last ? Z_FINISH : Z_SYNC_FLUSH);
  bool complete = block.last ? result == Z_STREAM_END : (z->avail_in == 0 && z->avail_out > 0);
  if (!complete) CheckZ(Z_STREAM_ERROR, "deflate");
  block.output.resize(block.output.size() - z->avail_out);
}

CompressionPool::CompressionPool(unsigned threads) {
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
      if (!work_ready_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      block = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      compressor.Compress(*block);
    } catch (...) {
      block->error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      block->done = true;
    }
    block_done_.notify_all();
  }
}

}  // namespace vtx
