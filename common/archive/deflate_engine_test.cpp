/*
 * The tests compress inputs block by block with BlockDeflater and read the streams back twice,
 * with zlib and with RawInflater, so a mistake shared by our writer and our reader would still
 * show. DeflateInBlocks makes the streams, InflateWithZlib is the outside judge, and
 * InflateInPieces drives the incremental reader through its Feed and Next calls. Further tests
 * check that the history shortens a block, that equal input gives equal bytes, that damage is
 * reported, and that Crc32 agrees with zlib when it is chained over two halves.
 */
#include "common/archive/deflate_engine.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "common/archive/archive_test_support.h"

namespace vtx {
namespace {

using testing::NoiseBytes;
using testing::TextBytes;

constexpr size_t kBlock = 1 << 20;
constexpr size_t kHistory = 32768;

// Deflates `data` the way the archive writer does: blocks of 1 MiB, each with the 32 KiB
// before it as history, the last one ending the stream.
std::vector<uint8_t> DeflateInBlocks(const std::vector<uint8_t>& data, int level) {
  BlockDeflater deflater;
  ByteBuffer out;
  std::vector<uint8_t> stream;
  size_t at = 0;
  // The body runs before the test so that empty data still gets one Deflate call, of size 0 and
  // marked last, which gives a complete stream. For 2621440 bytes the sizes are 1048576, 1048576
  // and 524288, with histories of 0, 32768 and 32768 bytes.
  do {
    size_t size = std::min(kBlock, data.size() - at);
    size_t history = std::min(kHistory, at);
    deflater.Deflate(level, std::span(data.data() + at - history, history),
                     std::span(data.data() + at, size), at + size == data.size(), out);
    // `out` is reused for each block, so the loop counts on Deflate leaving only the current
    // block's bytes in it.
    stream.insert(stream.end(), out.data(), out.data() + out.size());
    at += size;
  } while (at < data.size());
  return stream;
}

// An independent reader: zlib's inflate over the whole stream at once.
std::vector<uint8_t> InflateWithZlib(const std::vector<uint8_t>& stream, size_t expected) {
  z_stream z{};
  // Negative window bits select raw deflate, with no zlib header or trailer around it.
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  // The spare byte lets a stream that yields one byte too many end normally and then fail the
  // comparison by its size; it also keeps the buffer non-empty when nothing is expected.
  std::vector<uint8_t> out(expected + 1);
  z.next_in = const_cast<uint8_t*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int result = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  EXPECT_EQ(result, Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  return out;
}

// Ours, fed in pieces of `piece` bytes so that streams cross the pieces anywhere.
std::vector<uint8_t> InflateInPieces(const std::vector<uint8_t>& stream, size_t piece,
                                     bool* damaged = nullptr) {
  RawInflater inflater;
  std::vector<uint8_t> out;
  // An empty stream is fed once as well; the break at the end of the body then stops the loop,
  // whose condition would stay true for it.
  for (size_t at = 0; at < stream.size() || stream.empty(); at += piece) {
    inflater.Feed(std::span(stream.data() + at, std::min(piece, stream.size() - at)));
    // One piece can yield several outputs, so Next is asked until it has none left. Output is
    // taken before `ended` is looked at, because the final step may carry both.
    while (true) {
      RawInflater::Step step = inflater.Next();
      if (step.damaged) {
        if (damaged) *damaged = true;
        return out;
      }
      out.insert(out.end(), step.output.begin(), step.output.end());
      if (step.ended) return out;
      if (step.output.empty()) break;
    }
    if (stream.empty()) break;
  }
  // Reached when the input runs out before the stream ends: the partial output comes back with
  // `damaged` unset, and the caller's comparison has to notice it.
  return out;
}

struct Input {
  const char* name;
  std::vector<uint8_t> bytes;
};

std::vector<Input> Inputs() {
  std::vector<uint8_t> mixed = TextBytes(kBlock + 5000, 7);
  auto noise = NoiseBytes(kBlock / 2, 8);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  return {{"empty", {}},
          {"one byte", {0x41}},
          {"text of 2.5 blocks", TextBytes(5 * kBlock / 2, 3)},
          {"noise over a block boundary", NoiseBytes(kBlock + 77, 4)},
          {"zeros of exactly two blocks", std::vector<uint8_t>(2 * kBlock)},
          {"text then noise", mixed}};
}

TEST(DeflateEngine, EveryLevelWritesPlainDeflateThatBothInflatersReadBack) {
  for (const Input& input : Inputs()) {
    for (int level = 0; level <= 9; ++level) {
      SCOPED_TRACE(std::string(input.name) + ", level " + std::to_string(level));
      std::vector<uint8_t> stream = DeflateInBlocks(input.bytes, level);
      EXPECT_EQ(InflateWithZlib(stream, input.bytes.size()), input.bytes);
      // 4093 does not divide the block size, so the pieces end at shifting positions within the
      // blocks.
      EXPECT_EQ(InflateInPieces(stream, 4093), input.bytes);
    }
  }
}

TEST(DeflateEngine, ABlockUsesTheHistoryBeforeIt) {
  // 2 KiB of noise over and over: only a compressor that was given the history finds matches
  // for the second block's first 2 KiB; without it they cost their size in literals.
  auto unit = NoiseBytes(2048, 9);
  std::vector<uint8_t> data;
  while (data.size() < 2 * kBlock) data.insert(data.end(), unit.begin(), unit.end());
  // 2048 divides 1 MiB, so the second block begins at the start of a unit and the history holds 16
  // whole copies of it.
  std::span<const uint8_t> history(data.data() + kBlock - kHistory, kHistory);
  std::span<const uint8_t> second(data.data() + kBlock, kBlock);
  // Level 0 is left out: by convention it stores bytes without looking for matches, so a history
  // could not shrink its output.
  for (int level = 1; level <= 9; ++level) {
    BlockDeflater deflater;
    ByteBuffer with_history, without;
    deflater.Deflate(level, history, second, true, with_history);
    deflater.Deflate(level, {}, second, true, without);
    // The first 2048 bytes cost about their own size without history and only a few matches with
    // it; a margin of 1500 leaves room for differences in the block headers.
    EXPECT_LT(with_history.size() + 1500, without.size()) << "level " << level;
  }
}

TEST(DeflateEngine, TheSameInputGivesTheSameBytesOnEveryCall) {
  auto data = TextBytes(3 * kBlock, 11);
  for (int level : {1, 4, 9}) EXPECT_EQ(DeflateInBlocks(data, level), DeflateInBlocks(data, level));
}

// A stream made with a preset history: its matches reach back before its own first byte.
std::vector<uint8_t> MatchesBeforeItsStart(const std::vector<uint8_t>& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The text must hold at least 32768 bytes, as both the dictionary and the input are taken from
  // its start.
  EXPECT_EQ(deflateSetDictionary(&z, text.data(), 32768), Z_OK);
  std::vector<uint8_t> out(70000);
  z.next_in = const_cast<uint8_t*>(text.data());
  z.avail_in = 32768;
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // A single Z_FINISH call has to complete the stream, so the output buffer is more than twice the
  // input.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

TEST(DeflateEngine, DamagedStreamsAreReportedNotPassedOn) {
  auto data = TextBytes(300000, 12);
  auto stream = DeflateInBlocks(data, 4);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> bad_type = stream;
  // Bit 0 of a deflate stream is the final-block flag and bits 1 and 2 are the type. Setting both
  // type bits leaves the flag alone: 0x05 would become 0x07.
  bad_type[0] |= 0x06;  // block type 3 does not exist
  std::vector<uint8_t> far_back = MatchesBeforeItsStart(data);
  for (const Case& c :
       {Case{"reserved block type", bad_type}, Case{"distance too far", far_back}}) {
    bool damaged = false;
    InflateInPieces(c.bytes, 4096, &damaged);
    EXPECT_TRUE(damaged) << c.name;
  }
}

TEST(DeflateEngine, Crc32IsTheZipChecksumInAnyPieces) {
  for (const Input& input : Inputs()) {
    // The empty input's data pointer may be null; zlib then answers 0, which is also the checksum
    // of no bytes.
    uint32_t expected = static_cast<uint32_t>(crc32_z(0, input.bytes.data(), input.bytes.size()));
    EXPECT_EQ(Crc32(0, input.bytes), expected) << input.name;
    size_t half = input.bytes.size() / 2;
    std::span<const uint8_t> all(input.bytes);
    // The first half's result is the start value for the second. With one byte the first half is
    // empty, so the start value 0 has to pass through unchanged.
    EXPECT_EQ(Crc32(Crc32(0, all.first(half)), all.subspan(half)), expected) << input.name;
  }
}

}  // namespace
}  // namespace vtx
