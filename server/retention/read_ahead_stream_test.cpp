#include "server/retention/read_ahead_stream.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/file_io.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

// Reads of every size at scattered places give the file's own bytes, across window borders.
TEST(ReadAheadFileStream, ScatteredReadsGiveTheFileBytes) {
  testing::TempFolder temp;
  std::string bytes(3 * (1 << 20) + 12345, '\0');
  std::mt19937 random(7);
  for (char& c : bytes) c = static_cast<char>(random());
  ASSERT_TRUE(fs::ReplaceFileContents(temp / "plik", bytes));
  ReadAheadFileStream stream(temp / "plik");
  EXPECT_EQ(stream.Size(), static_cast<int64_t>(bytes.size()));
  for (int i = 0; i < 200; ++i) {
    const size_t at = random() % bytes.size();
    const size_t count = i % 10 == 0 ? (1 << 20) + random() % 5000 : random() % 70000;
    stream.Seek(static_cast<int64_t>(at), SeekOrigin::kBeginning);
    std::string got(count, '\0');
    const size_t n = stream.Read(got.data(), count);
    ASSERT_EQ(n, std::min(count, bytes.size() - at));
    got.resize(n);
    ASSERT_EQ(got, bytes.substr(at, n)) << "at " << at << " count " << count;
    EXPECT_EQ(stream.Position(), static_cast<int64_t>(at + n));
  }
}

}  // namespace
}  // namespace vtx
