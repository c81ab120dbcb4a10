// The deflate engines behind compressed entries, and the CRC-32 that every entry carries.
//
// Levels 1 to 4 (4 is the default) run on ISA-L's levels 0 to 3: several times faster than
// zlib for a few per cent more bytes. Levels 5 to 9 keep zlib for those who want the smallest
// archive; level 0 stores. Both engines write plain raw deflate, so every reader takes either,
// and inflating always runs on ISA-L.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/archive/byte_buffer.h"

namespace vtx {

inline constexpr int kHighestFastLevel = 4;

// The CRC-32 of ZIP and gzip, continued from `crc` (0 to start).
uint32_t Crc32(uint32_t crc, std::span<const uint8_t> data);

// Deflates one block of an entry as the continuation of the bytes before it. The output
// depends only on the arguments, never on earlier calls, so blocks may be compressed on any
// thread in any order.
class BlockDeflater {
 public:
  BlockDeflater();
  ~BlockDeflater();
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;

  // Compresses `input` at `level` (0 writes stored deflate blocks) with `dictionary` (the
  // entry's last 32 KiB before the block) as history. A block that is not `last` ends on a
  // byte boundary with an empty stored block, so the next block's output simply follows it.
  void Deflate(int level, std::span<const uint8_t> dictionary, std::span<const uint8_t> input,
               bool last, ByteBuffer& output);

  // How many bytes a sample takes deflated at the fastest level, as a whole stream.
  size_t PackedSize(std::span<const uint8_t> sample);

 private:
  struct ZlibStream;
  struct IsalStream;
  ZlibStream& Zlib(int level);
  IsalStream& Isal(int isal_level);
  void DeflateZlib(int level, std::span<const uint8_t> dictionary, std::span<const uint8_t> input,
                   bool last, ByteBuffer& output);
  void DeflateIsal(int isal_level, std::span<const uint8_t> dictionary,
                   std::span<const uint8_t> input, bool last, ByteBuffer& output);

  std::vector<std::unique_ptr<ZlibStream>> zlib_;  // one per level in use
  std::vector<std::unique_ptr<IsalStream>> isal_;
  std::vector<uint8_t> sample_output_;
};

// Inflates one raw deflate stream fed in pieces, a window at a time.
class RawInflater {
 public:
  RawInflater();
  ~RawInflater();
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;

  struct Step {
    std::span<const uint8_t> output;  // valid until the next call
    bool ended = false;               // the stream's final block is complete
    bool damaged = false;             // the bytes are not valid deflate
  };

  // Makes the engine ready for a new stream.
  void Reset();
  // Hands the next piece of the stream; it must stay valid while Next is called.
  void Feed(std::span<const uint8_t> input);
  // Inflates as much as one window holds. An empty output that has not ended asks for the
  // next piece.
  Step Next();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::unique_ptr<uint8_t[]> window_;  // not cleared: the engine writes before it reads
};

}  // namespace vtx
