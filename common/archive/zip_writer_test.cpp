#include "common/archive/zip_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "common/archive/archive_test_support.h"
#include "common/archive/compression_pool.h"
#include "common/archive/entry_cipher.h"
#include "common/archive/zip_format.h"
#include "common/archive/zip_reader.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

using testing::ExtractBytes;
using testing::FindEntry;
using testing::MemoryFolder;
using testing::MemorySource;
using testing::NoiseBytes;
using testing::TextBytes;
using testing::WriteArchive;

using testing::ExtractBytes;
using testing::FindEntry;
using testing::MemoryFolder;
using testing::MemorySource;
using testing::NoiseBytes;
using testing::TextBytes;

// The sizes pick the writer's paths: no data, one short block, 70000 bytes of noise that fit one
// block, two full blocks plus 12345 bytes, and a second block of only 7 bytes. The last source
// fills one block exactly, so no empty block may follow it. Some names hold Polish letters and so
// need the UTF-8 flag.
std::vector<ArchiveSource> MixedSources() {
  return {
      MemoryFolder("home/jan"),
      MemorySource("home/jan/pusty.txt", {}),
      MemorySource("home/jan/jeden.bin", {0xC5}),
      MemorySource("home/jan/mały.txt", TextBytes(1000, 1)),
      MemorySource("home/jan/szum.bin", NoiseBytes(70000, 2)),
      MemorySource("home/jan/duży.txt", TextBytes(2 * kCompressionBlockSize + 12345, 3)),
      MemorySource("home/jan/duży-szum.bin", NoiseBytes(kCompressionBlockSize + 7, 4)),
      MemorySource("home/jan/dokładnie-blok.txt", TextBytes(kCompressionBlockSize, 5)),
  };
}

TEST(ZipWriter, RoundTripsEveryKindOfEntryAtEveryLevel) {
  for (int level = 0; level <= 9; ++level) {
    ZipWriterOptions options;
    options.level = level;
    auto sources = MixedSources();
    ZipReader reader(std::make_unique<TMemoryStream>(WriteArchive(sources, options)));
    ASSERT_EQ(reader.Entries().size(), sources.size()) << level;
    for (const auto& s : sources) {
      std::string name = s.stored_name + (s.is_folder ? "/" : "");
      const ZipEntry* e = FindEntry(reader, name);
      ASSERT_TRUE(e) << name;
      EXPECT_EQ(e->dos_time, s.dos_time);
      if (s.is_folder) continue;
      auto expected = s.open();
      std::vector<uint8_t> bytes(static_cast<size_t>(expected->Size()));
      expected->ReadExact(bytes.data(), bytes.size());
      EXPECT_EQ(ExtractBytes(reader, *e), bytes) << name << " level " << level;
      // In UTF-8 the top bit is set only in bytes of non-ASCII characters, and 0x0800 is the flag
      // that marks a name as UTF-8.
      bool non_ascii = std::any_of(name.begin(), name.end(), [](char c) { return c & 0x80; });
      EXPECT_EQ((e->flags & 0x0800) != 0, non_ascii) << name;
    }
  }
}

// Noise does not shrink, so its single block is stored and compressed_size stays 70000, without
// the words that encryption puts before the data. The empty file has nothing to encrypt, so its
// flag stays clear although a password is set.
TEST(ZipWriter, SmallIncompressibleEntriesAreStoredAndEmptyOnesNeverEncrypted) {
  ZipWriterOptions options;
  options.crypto_method = cmRijndael;
  options.password = "tajne";
  ZipReader reader(std::make_unique<TMemoryStream>(WriteArchive(MixedSources(), options)));
  const ZipEntry* noise = FindEntry(reader, "home/jan/szum.bin");
  ASSERT_TRUE(noise);
  EXPECT_EQ(noise->method, 0);
  EXPECT_EQ(noise->compressed_size, 70000u);
  EXPECT_TRUE(noise->IsEncrypted());
  const ZipEntry* empty = FindEntry(reader, "home/jan/pusty.txt");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->method, 0);
  EXPECT_FALSE(empty->IsEncrypted());
  const ZipEntry* text = FindEntry(reader, "home/jan/mały.txt");
  EXPECT_EQ(text->method, 8);
  EXPECT_TRUE(text->IsEncrypted());
}

// Noise in a multi-block entry cannot be stored whole; each of its blocks whose samples do not
// shrink, the short last one too, goes out as stored deflate blocks: a few bytes of framing
// per 64 KiB, where coding noise would add several kilobytes per megabyte.
TEST(ZipWriter, BlocksOfNoiseAreKeptAsStoredDeflateBlocksAtEveryDeflateLevel) {
  const std::vector<ArchiveSource> sources = {
      MemorySource("szum.bin", NoiseBytes(kCompressionBlockSize + 7, 4)),
      MemorySource("szum-z-ogonem.bin", NoiseBytes(kCompressionBlockSize + 200000, 5)),
  };
  for (int level = 1; level <= 9; ++level) {
    ZipWriterOptions options;
    options.level = level;
    ZipReader reader(std::make_unique<TMemoryStream>(WriteArchive(sources, options)));
    for (const auto& source : sources) {
      const ZipEntry* noise = FindEntry(reader, source.stored_name);
      ASSERT_TRUE(noise);
      EXPECT_EQ(noise->method, 8) << level;
      EXPECT_LE(noise->compressed_size, noise->uncompressed_size + noise->uncompressed_size / 1024)
          << source.stored_name << " level " << level;
    }
  }
}

// Blocks are cut and given their dictionaries before a worker gets them, and are written in queue
// order, so the thread count must not show in the bytes. The plain comment matters: the backup
// comment holds the closing time and could differ between runs.
TEST(ZipWriter, ArchiveBytesDoNotDependOnTheNumberOfThreads) {
  std::vector<uint8_t> first;
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    ZipWriterOptions options;
    options.threads = threads;
    options.plain_comment = "stały komentarz";
    auto bytes = WriteArchive(MixedSources(), options);
    if (first.empty())
      first = bytes;
    else
      EXPECT_TRUE(bytes == first) << "threads " << threads;
  }
}

bool Have(const char* program) {
  return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

// Uses EXPECT because googletest's ASSERT macros need a function returning void; a short read
// fails the test but lets it go on.
std::vector<uint8_t> FileBytes(const std::string& path) {
  TFileStream f(path, fmOpenRead);
  std::vector<uint8_t> bytes(static_cast<size_t>(f.Size()));
  EXPECT_EQ(f.ReadAt(0, bytes.data(), bytes.size()), bytes.size()) << path;
  return bytes;
}

TEST(ZipWriter, EveryLevelWritesArchivesThatUnzipAndPythonTestAndExtractAlike) {
  // Missing tools fail this test, whereas the ZIP64 test below only leaves out their checks.
  ASSERT_TRUE(Have("unzip") && Have("python3")) << "the test script installs both";
  auto sources = MixedSources();
  vtx::testing::TempFolder dir;
  for (int level = 0; level <= 9; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    ZipWriterOptions options;
    options.level = level;
    std::string zip = dir / ("poziom" + std::to_string(level) + ".zip");
    auto bytes = WriteArchive(sources, options);
    // The temporary stream is gone at the end of this statement, before the tools open the file.
    TFileStream(zip, fmCreate).Write(bytes.data(), bytes.size());
    std::string by_unzip = dir / ("unzip" + std::to_string(level));
    std::string by_python = dir / ("python" + std::to_string(level));
    EXPECT_EQ(std::system(("unzip -tqq '" + zip + "' > /dev/null").c_str()), 0);
    EXPECT_EQ(std::system(("python3 -m zipfile -t '" + zip + "' > /dev/null").c_str()), 0);
    EXPECT_EQ(std::system(("unzip -qq '" + zip + "' -d '" + by_unzip + "'").c_str()), 0);
    EXPECT_EQ(std::system(("python3 -m zipfile -e '" + zip + "' '" + by_python + "'").c_str()), 0);
    for (const auto& s : sources) {
      if (s.is_folder) continue;
      auto source = s.open();
      std::vector<uint8_t> expected(static_cast<size_t>(source->Size()));
      source->ReadExact(expected.data(), expected.size());
      EXPECT_EQ(FileBytes(by_unzip + "/" + s.stored_name), expected) << s.stored_name;
      EXPECT_EQ(FileBytes(by_python + "/" + s.stored_name), expected) << s.stored_name;
    }
  }
}

TEST(ZipWriter, ManyEntriesSwitchToZip64RecordsThatCommonToolsRead) {
  const size_t count = 65540;
  std::vector<ArchiveSource> sources;
  sources.push_back(MemoryFolder("wiele"));
  // Only every 5000th entry has data, from 0 to 65000 or 14 in all, which keeps the archive small.
  // With the folder there are 65541 entries, too many for a 16-bit count.
  for (size_t i = 0; i < count; ++i)
    sources.push_back(MemorySource("wiele/" + std::to_string(i),
                                   i % 5000 ? std::vector<uint8_t>{} : TextBytes(100, 1)));
  ZipWriterOptions options;
  options.plain_comment = "\"wiele\"";
  auto bytes = WriteArchive(sources, options);
  ZipReader reader(std::make_unique<TMemoryStream>(bytes));
  ASSERT_EQ(reader.Entries().size(), count + 1);
  EXPECT_EQ(reader.Comment(), "\"wiele\"");
  // The end record stands before the 7-byte comment and has its total entry count at offset 10;
  // 0xFFFF there sends readers to the ZIP64 records.
  EXPECT_EQ(LoadLE<uint16_t>(bytes.data() + bytes.size() - zip::kEndSize - 7 + 10), 0xFFFF);
  vtx::testing::TempFolder dir;
  {
    TFileStream f(dir / "wiele.zip", fmCreate);
    f.Write(bytes.data(), bytes.size());
  }
  if (Have("unzip")) {
    EXPECT_EQ(std::system(("unzip -tqq " + dir / "wiele.zip" + " > /dev/null").c_str()), 0);
  }
  if (Have("python3")) {
    // Entry 5000 is one of those with data, so an empty read fails the assert, and Python then
    // exits with a non-zero status.
    std::string check =
        "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
        "assert len(z.infolist()) == " +
        std::to_string(count + 1) + "; assert z.read('wiele/5000')\" " + dir / "wiele.zip";
    EXPECT_EQ(std::system(check.c_str()), 0);
  }
}

}  // namespace
}  // namespace vtx
