/*
 * Deflates blocks through ISA-L or zlib, inflates raw streams through ISA-L and computes CRC-32.
 * Deflate picks the engine by level; Zlib and Isal keep one stream per level and reset it at each
 * use, which saves allocations without carrying history over. That kept state means a
 * BlockDeflater serves one thread at a time. On the way back, a caller of RawInflater alternates
 * between Feed and Next, which fills one fixed window again and again.
 */
#include "common/archive/deflate_engine.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>

#include "base/errors.h"

namespace vtx {
namespace {

constexpr size_t kInflateWindow = 256 * 1024;

[[noreturn]] void CompressionFailed(const char* what) {
  throw EVTXException(58, std::string("Błąd kompresji danych (") + what + ").");
}

void CheckZ(int result, const char* what) {
  // Z_BUF_ERROR only says that no progress was possible; zlib does not treat it as fatal.
  if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) CompressionFailed(what);
}

uint32_t LevelBufferSize(int isal_level) {
  switch (isal_level) {
    case 1:
      return ISAL_DEF_LVL1_DEFAULT;
    case 2:
      return ISAL_DEF_LVL2_DEFAULT;
    case 3:
      return ISAL_DEF_LVL3_DEFAULT;
    default:
      return ISAL_DEF_LVL0_DEFAULT;
  }
}

// Room for a block's output: deflate never grows data by more than its stored form.
size_t OutputRoom(size_t input) {
  // A first guess for DeflateIsal, which grows the buffer if needed: 1 MiB of input gets 1048576 +
  // 131072 + 1024 = 1180672 bytes. The constant keeps the room above zero for empty input, so
  // doubling works.
  return input + input / 8 + 1024;
}

}  // namespace

uint32_t Crc32(uint32_t crc, std::span<const uint8_t> data) {
  if (data.empty()) return crc;
  // ISA-L takes 64-bit lengths; a span's size fits.
  return crc32_gzip_refl(crc, data.data(), data.size());
}

struct BlockDeflater::ZlibStream {
  explicit ZlibStream(int compression_level) : level(compression_level) {
    // Negative window bits make zlib write raw deflate, without the zlib header and trailer that
    // have no place in a ZIP entry.
    CheckZ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), "init");
  }
  ~ZlibStream() { deflateEnd(&z); }
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;
  z_stream z{};
  int level;
};

struct BlockDeflater::IsalStream {
  // The buffer's size is computed from the member level, so level must stay declared before
  // level_buffer.
  explicit IsalStream(int isal_level) : level(isal_level), level_buffer(LevelBufferSize(level)) {}
  isal_zstream z{};
  int level;
  std::vector<uint8_t> level_buffer;
};

BlockDeflater::BlockDeflater() = default;
BlockDeflater::~BlockDeflater() = default;

BlockDeflater::ZlibStream& BlockDeflater::Zlib(int level) {
  for (auto& stream : zlib_) {
    if (stream->level != level) continue;
    // The reset drops the previous block's history and dictionary but keeps the level and the
    // allocated memory.
    CheckZ(deflateReset(&stream->z), "reset");
    return *stream;
  }
  // Streams are held by pointer, so references to them survive the vector's growth.
  zlib_.push_back(std::make_unique<ZlibStream>(level));
  return *zlib_.back();
}

BlockDeflater::IsalStream& BlockDeflater::Isal(int isal_level) {
  auto found = std::find_if(isal_.begin(), isal_.end(),
                            [&](const auto& stream) { return stream->level == isal_level; });
  IsalStream& stream = found != isal_.end()
                           ? **found
                           : *isal_.emplace_back(std::make_unique<IsalStream>(isal_level));
  // Initialising puts the fields back to their defaults, so level, buffer and format must be set
  // after it, at each use.
  isal_deflate_init(&stream.z);
  stream.z.level = static_cast<uint32_t>(isal_level);
  stream.z.level_buf = stream.level_buffer.empty() ? nullptr : stream.level_buffer.data();
  stream.z.level_buf_size = static_cast<uint32_t>(stream.level_buffer.size());
  stream.z.gzip_flag = IGZIP_DEFLATE;
  return stream;
}

void BlockDeflater::Deflate(int level, std::span<const uint8_t> dictionary,
                            std::span<const uint8_t> input, bool last, ByteBuffer& output) {
  // Level 4 runs as ISA-L level 3, while 6 stays zlib level 6. Level 0 also goes to zlib, which
  // writes stored blocks.
  if (level >= 1 && level <= kHighestFastLevel)
    DeflateIsal(level - 1, dictionary, input, last, output);
  else
    DeflateZlib(level, dictionary, input, last, output);
}

void BlockDeflater::DeflateZlib(int level, std::span<const uint8_t> dictionary,
                                std::span<const uint8_t> input, bool last, ByteBuffer& output) {
  z_stream* z = &Zlib(level).z;
  // The dictionary has to be set after the reset and before the first deflate call.
  if (!dictionary.empty())
    CheckZ(deflateSetDictionary(z, dictionary.data(), static_cast<uInt>(dictionary.size())),
           "dictionary");
  // deflateBound reckons with a single finishing call; the extra bytes leave room for the empty
  // block of a sync flush.
  output.resize(deflateBound(z, input.size()) + 64);
  z->next_in = const_cast<uint8_t*>(input.data());
  z->avail_in = static_cast<uInt>(input.size());
  z->next_out = output.data();
  z->avail_out = static_cast<uInt>(output.size());
  int result = deflate(z, last ? Z_FINISH : Z_SYNC_FLUSH);
  // A last block must reach the end of the stream. For others, a full output buffer could mean
  // that flushed bytes are still held back, so some room must be left over.
  bool complete = last ? result == Z_STREAM_END : (z->avail_in == 0 && z->avail_out > 0);
  if (!complete) CompressionFailed("deflate");
  output.resize(output.size() - z->avail_out);
}

void BlockDeflater::DeflateIsal(int isal_level, std::span<const uint8_t> dictionary,
                                std::span<const uint8_t> input, bool last, ByteBuffer& output) {
  isal_zstream& z = Isal(isal_level).z;
  if (!dictionary.empty() &&
      isal_deflate_set_dict(&z, const_cast<uint8_t*>(dictionary.data()),
                            static_cast<uint32_t>(dictionary.size())) != COMP_OK)
    CompressionFailed("dictionary");
  z.next_in = const_cast<uint8_t*>(input.data());
  z.avail_in = static_cast<uint32_t>(input.size());
  z.end_of_stream = last ? 1 : 0;
  // A block in the middle is flushed to a byte boundary; the last one is closed by end_of_stream
  // instead.
  z.flush = last ? NO_FLUSH : SYNC_FLUSH;
  size_t written = 0;
  output.resize(OutputRoom(input.size()));
  while (true) {
    // Set anew in each round, since growing the buffer may move it; resize keeps the bytes already
    // written.
    z.next_out = output.data() + written;
    z.avail_out = static_cast<uint32_t>(output.size() - written);
    if (isal_deflate(&z) != COMP_OK) CompressionFailed("deflate");
    written = output.size() - z.avail_out;
    // Room left over means the engine had nothing more to write.
    bool flushed = z.avail_in == 0 && z.avail_out > 0;
    // For the last block, spare room is not enough: the engine must also have written the end of
    // the stream.
    if (flushed && (!last || z.internal_state.state == ZSTATE_END)) break;
    output.resize(output.size() * 2);
  }
  output.resize(written);
}

size_t BlockDeflater::PackedSize(std::span<const uint8_t> sample) {
  z_stream* z = &Zlib(1).z;
  sample_output_.resize(deflateBound(z, sample.size()));
  z->next_in = const_cast<uint8_t*>(sample.data());
  z->avail_in = static_cast<uInt>(sample.size());
  z->next_out = sample_output_.data();
  z->avail_out = static_cast<uInt>(sample_output_.size());
  // A sample that does not finish counts as not shrinking at all.
  if (deflate(z, Z_FINISH) != Z_STREAM_END) return sample.size();
  return sample_output_.size() - z->avail_out;
}

struct RawInflater::State {
  inflate_state isal{};
};

RawInflater::RawInflater()
    : state_(std::make_unique<State>()),
      window_(std::make_unique_for_overwrite<uint8_t[]>(kInflateWindow)) {
  isal_inflate_init(&state_->isal);
  // Selects raw deflate, with no gzip or zlib header to parse and no checksum to verify.
  state_->isal.crc_flag = ISAL_DEFLATE;
}

void RawInflater::Reset() {
  isal_inflate_reset(&state_->isal);
  state_->isal.crc_flag = ISAL_DEFLATE;
}

RawInflater::~RawInflater() = default;

void RawInflater::Feed(std::span<const uint8_t> input) {
  // The bytes are not copied, and a new piece replaces what is left of the old one, so feed again
  // only after Next returns an empty output.
  state_->isal.next_in = const_cast<uint8_t*>(input.data());
  state_->isal.avail_in = static_cast<uint32_t>(input.size());
}

RawInflater::Step RawInflater::Next() {
  inflate_state& s = state_->isal;
  Step step;
  // Once the stream has ended, further calls report just that and leave any bytes after it alone.
  if (s.block_state == ISAL_BLOCK_FINISH) {
    step.ended = true;
    return step;
  }
  s.next_out = window_.get();
  s.avail_out = static_cast<uint32_t>(kInflateWindow);
  int result = isal_inflate(&s);
  step.output = std::span<const uint8_t>(window_.get(), kInflateWindow - s.avail_out);
  // Negative results are errors, while running out of input or window space is normal. A stream
  // asking for a preset dictionary cannot be served, so it counts as damaged.
  step.damaged = result < 0 || result == ISAL_NEED_DICT;
  // The end can come together with the last output, so use the output before acting on ended.
  step.ended = s.block_state == ISAL_BLOCK_FINISH;
  return step;
}

}  // namespace vtx
