#include <gtest/gtest.h>

#include <thread>

#include "common/archive/archive_errors.h"
#include "common/archive/archive_test_util.h"
#include "common/archive/compression_pool.h"
#include "common/archive/entry_cipher.h"
#include "common/archive/zip_reader.h"
#include "common/archive/zip_writer.h"

namespace vtx {
namespace {

using testing::ExtractBytes;
using testing::FindEntry;
using testing::MemoryFolder;
using testing::MemorySource;
using testing::NoiseBytes;
using testing::TextBytes;

std::vector<TZipWriter::Source> MixedSources() {
  return {
      MemoryFolder("home/jan"),
      MemorySource("home/jan/pusty.txt", {}),
      MemorySource("home/jan/mały.txt", TextBytes(1000, 1)),
      MemorySource("home/jan/szum.bin", NoiseBytes(70000, 2)),
      MemorySource("home/jan/duży.txt", TextBytes(2 * kCompressionBlockSize + 12345, 3)),
      MemorySource("home/jan/duży-szum.bin", NoiseBytes(kCompressionBlockSize + 7, 4)),
      MemorySource("home/jan/dokładnie-blok.txt", TextBytes(kCompressionBlockSize, 5)),
  };
}

std::vector<uint8_t> WriteArchive(const std::vector<TZipWriter::Source>& sources,
                                  TZipWriterOptions options) {
  TMemoryStream out;
  TZipWriter writer(out, std::move(options));
  writer.AddSources(sources);
  writer.Close();
  return out.Bytes();
}

TEST(ZipWriter, RoundTripsEveryKindOfEntryAtEveryLevel) {
  for (int level : {0, 1, 4}) {
    TZipWriterOptions options;
    options.level = level;
    auto sources = MixedSources();
    TZipReader reader(std::make_unique<TMemoryStream>(WriteArchive(sources, options)));
    ASSERT_EQ(reader.Entries().size(), sources.size()) << level;
    for (const auto& s : sources) {
      std::string name = s.stored_name + (s.is_folder ? "/" : "");
      const TZipEntry* e = FindEntry(reader, name);
      ASSERT_TRUE(e) << name;
      EXPECT_EQ(e->dos_time, s.dos_time);
      if (s.is_folder) continue;
      auto expected = s.open();
      std::vector<uint8_t> bytes(static_cast<size_t>(expected->Size()));
      expected->ReadExact(bytes.data(), bytes.size());
      EXPECT_EQ(ExtractBytes(reader, *e), bytes) << name << " level " << level;
      bool non_ascii = std::any_of(name.begin(), name.end(), [](char c) { return c & 0x80; });
      EXPECT_EQ((e->flags & 0x0800) != 0, non_ascii) << name;
    }
  }
}

TEST(ZipWriter, SmallIncompressibleEntriesAreStoredAndEmptyOnesNeverEncrypted) {
  TZipWriterOptions options;
  options.crypto_method = cmRijndael;
  options.password = "tajne";
  TZipReader reader(std::make_unique<TMemoryStream>(WriteArchive(MixedSources(), options)));
  const TZipEntry* noise = FindEntry(reader, "home/jan/szum.bin");
  ASSERT_TRUE(noise);
  EXPECT_EQ(noise->method, 0);
  EXPECT_EQ(noise->compressed_size, 70000u);
  EXPECT_TRUE(noise->IsEncrypted());
  const TZipEntry* empty = FindEntry(reader, "home/jan/pusty.txt");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->method, 0);
  EXPECT_FALSE(empty->IsEncrypted());
  const TZipEntry* text = FindEntry(reader, "home/jan/mały.txt");
  EXPECT_EQ(text->method, 8);
  EXPECT_TRUE(text->IsEncrypted());
}

TEST(ZipWriter, ArchiveBytesDoNotDependOnTheNumberOfThreads) {
  std::vector<uint8_t> first;
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    TZipWriterOptions options;
    options.threads = threads;
    options.plain_comment = "stały komentarz";
    auto bytes = WriteArchive(MixedSources(), options);
    if (first.empty())
      first = bytes;
    else
      EXPECT_TRUE(bytes == first) << "threads " << threads;
  }
}

}  // namespace
}  // namespace vtx
