#include "common/archive/zip_copier.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/archive/archive_test_support.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

using testing::ExtractBytes;
using testing::MemorySource;

std::vector<uint8_t> Archive(ZipWriterOptions options = {}) {
  return testing::WriteArchive({MemorySource("home/jan/tekst.txt", testing::TextBytes(300000, 1)),
                                MemorySource("home/jan/szum.bin", testing::NoiseBytes(70000, 2)),
                                MemorySource("home/jan/pusty", {})},
                               std::move(options));
}

std::vector<uint8_t> CopyAll(const std::vector<uint8_t>& from, const std::string& comment) {
  ZipReader reader(std::make_unique<TMemoryStream>(from));
  TMemoryStream out;
  ZipCopier copier(out);
  for (const ZipEntry& e : reader.Entries()) copier.Copy(reader, e);
  copier.Close(comment);
  return out.Bytes();
}

// Entries keep their stored bytes: an enciphered entry opens with its password after the copy.
TEST(ZipCopier, CopiedEntriesReadBackAsTheOriginals) {
  for (int32_t method : {0, 1, 3}) {
    SCOPED_TRACE("method " + std::to_string(method));
    ZipWriterOptions options;
    options.crypto_method = method;
    options.password = method ? "tajne" : "";
    std::vector<uint8_t> original = Archive(options);
    ZipReader before(std::make_unique<TMemoryStream>(original));
    ZipReader after(std::make_unique<TMemoryStream>(CopyAll(original, "\"komentarz\"")));
    ASSERT_EQ(after.Entries().size(), before.Entries().size());
    EXPECT_EQ(after.Comment(), "\"komentarz\"");
    for (size_t i = 0; i < before.Entries().size(); ++i) {
      const ZipEntry& b = before.Entries()[i];
      const ZipEntry& a = after.Entries()[i];
      EXPECT_EQ(a.name, b.name);
      EXPECT_EQ(a.compressed_size, b.compressed_size);
      EXPECT_EQ(ExtractBytes(after, a, testing::Passwords({"tajne"})),
                ExtractBytes(before, b, testing::Passwords({"tajne"})));
    }
  }
}

TEST(ZipCopier, CopyIsAnArchiveThatPythonTests) {
  testing::TempFolder dir;
  std::vector<uint8_t> bytes = CopyAll(Archive(), "\"k\"");
  TFileStream(dir / "kopia.zip", fmCreate).Write(bytes.data(), bytes.size());
  EXPECT_EQ(std::system(("python3 -m zipfile -t '" + dir / "kopia.zip" + "' > /dev/null").c_str()),
            0);
}

TEST(ZipCopier, SameNameTwiceIsRefused) {
  std::vector<uint8_t> original = Archive();
  ZipReader reader(std::make_unique<TMemoryStream>(original));
  TMemoryStream out;
  ZipCopier copier(out);
  copier.Copy(reader, reader.Entries()[0]);
  EXPECT_THROW(copier.Copy(reader, reader.Entries()[0]), EVTXInvalidZipFile);
}

}  // namespace
}  // namespace vtx
