/*
 * Checks the reader against archives built in memory, some well formed and some damaged on
 * purpose. WriteArchive or ArchiveMaker gives the bytes, a TMemoryStream hands them to ZipReader,
 * and the tests look at its events, its entries or the type of its errors. The damage tests alter
 * copies of one good archive, so each case starts from the same bytes.
 */
#include "common/archive/zip_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/byte_order.h"
#include "common/archive/archive_errors.h"
#include "common/archive/archive_test_support.h"
#include "common/archive/entry_cipher.h"
#include "common/archive/zip_format.h"

namespace vtx {
namespace {

using testing::ExtractBytes;
using testing::FindEntry;
using testing::MemoryFolder;
using testing::MemorySource;
using testing::NoiseBytes;
using testing::TextBytes;
using testing::WriteArchive;

TEST(ZipReader, ExtractionRunsTagEntriesCountBlindOnesAndReportEachExtracted) {
  TMemoryStream out;
  {
    testing::ArchiveMaker archive(out);
    archive.storer.after_open_source_file = [](const std::string&, std::unique_ptr<TStream>& source,
                                               DirItem& item) {
      // Emptying the source and clearing the time makes this entry blind; the early return leaves
      // the others as they are.
      if (item.name != "d/ślepy.txt") return;
      source->SetSize(0);
      item.dos_time = 0;
    };
    archive.storer.AddSources({MemoryFolder("d"), MemorySource("d/a.txt", TextBytes(10, 1)),
                               MemorySource("d/ślepy.txt", TextBytes(10, 2))});
    archive.writer.Close();
  }
  ZipReader reader(std::make_unique<TMemoryStream>(out.Bytes()));
  std::vector<std::string> tagged, extracted;
  reader.on_tag_file = [&](const std::string& path, const ZipEntry&) { tagged.push_back(path); };
  reader.after_extract_file = [&](const std::string& path, const ZipEntry&) {
    extracted.push_back(path);
  };
  reader.calculate_blind_files = true;
  // The indices follow the order of AddSources. The folder has no data either, but only the third
  // entry may count as blind.
  reader.TagEntries({0, 1, 2});
  EXPECT_EQ(reader.blind_file_count, 1);
  EXPECT_EQ(tagged, (std::vector<std::string>{"", "d/", "d/"}));
  for (const auto& e : reader.Entries()) reader.Test(e);
  EXPECT_EQ(extracted, (std::vector<std::string>{"d\\", "d\\a.txt", "d\\ślepy.txt"}));
}

TEST(ZipEntry, TellsBlindEntriesAndFragmentNames) {
  ZipEntry e;
  e.name = "home/jan/duży.bin/00000012";
  EXPECT_EQ(e.FragmentNumber(), 12);
  EXPECT_EQ(e.FileName(), "home/jan/duży.bin");
  // The slash stands in the right place, but the eight characters after it begin with a letter.
  e.name = "home/jan/a0000001";
  EXPECT_EQ(e.FragmentNumber(), 0);
  e.name = "x/0000001a";
  EXPECT_EQ(e.FragmentNumber(), 0);
  e.dos_time = 0;
  e.uncompressed_size = 0;
  e.internal_attributes = 0xBEEF;
  EXPECT_TRUE(e.IsBlind());
  // The size's upper bits are 0x12 while the word is still 0xBEEF, so the two do not match.
  e.uncompressed_size = (0x12ULL << 32) | 5;
  EXPECT_FALSE(e.IsBlind());
  e.internal_attributes = 0x12;
  EXPECT_TRUE(e.IsBlind());
  e.dos_time = 1;
  EXPECT_FALSE(e.IsBlind());
}

TEST(ZipReader, DamagedArchivesFailWithTheReadersErrorsAndNeverMore) {
  ZipWriterOptions options;
  // Encryption puts the prefix, the password check and the cipher within reach of the damage.
  options.crypto_method = cmTwofish;
  options.password = "p";
  std::vector<ArchiveSource> sources = {MemoryFolder("d"), MemorySource("d/a", TextBytes(3000, 1)),
                                        MemorySource("d/b", NoiseBytes(200, 2))};
  auto good = WriteArchive(sources, options);
  // A quiet return is a pass, even if the damage goes unnoticed; an exception of another type
  // escapes and fails the test. The inner try lets the remaining entries be read after a bad one.
  auto try_read = [](std::vector<uint8_t> bytes) {
    try {
      ZipReader reader(std::make_unique<TMemoryStream>(std::move(bytes)));
      for (const auto& e : reader.Entries()) {
        try {
          reader.Test(e, testing::Passwords({"p"}));
        } catch (const EVTXInvalidZipFile&) {
        } catch (const EZipNoPassword&) {
        } catch (const EUnknownCryptoMethod&) {
        }
      }
    } catch (const EVTXInvalidZipFile&) {
    }
  };
  for (size_t cut = 0; cut < good.size(); ++cut)
    try_read(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut)));
  // The fixed seed gives the same damage in each run. Round 7 makes four flips, as 1 + 7 % 4 is 4.
  std::mt19937 random(5);
  for (int round = 0; round < 3000; ++round) {
    auto bad = good;
    for (int flips = 0; flips < 1 + round % 4; ++flips)
      bad[random() % bad.size()] ^= 1 << (random() % 8);
    try_read(bad);
  }
}

TEST(ZipReader, HostileDirectoryValuesAreCheckedBeforeUse) {
  auto good = WriteArchive({MemorySource("a", TextBytes(100, 1))}, {});
  ZipReader reader(std::make_unique<TMemoryStream>(good));
  // Holds only because no comment follows the end record in this archive.
  const size_t end = good.size() - zip::kEndSize;
  const size_t directory = reader.DirectoryOffset();
  struct Patch {
    size_t offset;
    uint32_t value;
    int width;
  } patches[] = {
      {end + 10, 0xFFFF, 2},            // more entries than the directory can hold
      {end + 12, 0x7FFFFFFF, 4},        // directory larger than the file
      {end + 16, 0x7FFFFFF0, 4},        // directory beyond the file
      {directory + 28, 0xFFFF, 2},      // name longer than the record
      {directory + 42, 0x7FFFFFFF, 4},  // local header beyond the data
      {directory + 20, 0x7FFFFFFF, 4},  // compressed size beyond the file
      {directory + 24, 0x7FFFFFFF, 4},  // more data than deflate gives
      {directory + 16, 0x12345678, 4},  // CRC
  };
  for (const auto& p : patches) {
    auto bad = good;
    if (p.width == 2)
      StoreLE<uint16_t>(bad.data() + p.offset, static_cast<uint16_t>(p.value));
    else
      StoreLE<uint32_t>(bad.data() + p.offset, p.value);
    // The first five patches already fail while the directory is read, the last three in Test, so
    // both calls stand inside the macro.
    EXPECT_THROW(
        {
          ZipReader r(std::make_unique<TMemoryStream>(bad));
          r.Test(r.Entries().at(0));
        },
        EVTXInvalidZipFile)
        << p.offset - directory;
  }
}

}  // namespace
}  // namespace vtx
