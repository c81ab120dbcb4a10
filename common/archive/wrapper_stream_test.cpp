/*
 * Checks that the pieces handed to the callback, put back at their positions, give the file that
 * was written. Collect records the pieces and Assemble replays them, first for plain writes with
 * patches and then for whole archives. The vector of pieces is declared before the stream in each
 * test, because the stream's destructor may still call back into it.
 */
#include "common/archive/wrapper_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/archive/archive_test_support.h"

namespace vtx {
namespace {

using testing::Counting;

struct Piece {
  std::vector<uint8_t> bytes;
  int64_t position;
};

// The bytes are copied, as the pointer may lead into the stream's own buffer, which later writes
// reuse.
TZipForgeWrapperStream::WriteCallback Collect(std::vector<Piece>& pieces) {
  return [&pieces](const uint8_t* data, const std::string& name, size_t count, int64_t position) {
    EXPECT_EQ(name, "A.zip");
    pieces.push_back({std::vector<uint8_t>(data, data + count), position});
  };
}

// Replays the pieces in order, so a later one wins where they overlap. The file grows but never
// shrinks, which keeps stale bytes beyond the archive's end visible.
std::vector<uint8_t> Assemble(const std::vector<Piece>& pieces) {
  std::vector<uint8_t> file;
  for (const auto& p : pieces) {
    if (file.size() < p.position + p.bytes.size()) file.resize(p.position + p.bytes.size());
    std::copy(p.bytes.begin(), p.bytes.end(), file.begin() + p.position);
  }
  return file;
}

TEST(WrapperStream, KeepsTheLastBytesForPatchesAndSendsOlderPatchesDirectly) {
  std::vector<Piece> pieces;
  TZipForgeWrapperStream s("A.zip", 200000, Collect(pieces));
  EXPECT_EQ(s.WindowCapacity(), 265600);
  auto data = Counting(400000);
  s.Write(data.data(), data.size());
  // The first 265600 bytes fill the window, the flush sends 200000 of them and keeps 65600, and
  // the remaining 134400 then fit without another flush.
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].position, 0);
  EXPECT_EQ(pieces[0].bytes.size(), 265600u - 65600u);
  EXPECT_EQ(s.WindowStart(), 200000);
  EXPECT_EQ(s.WindowEnd(), 400000);
  // A patch 65,600 bytes back lands in the window: nothing is sent.
  s.Seek(400000 - 65600, SeekOrigin::kBeginning);
  s.Write("PP", 2);
  EXPECT_EQ(pieces.size(), 1u);
  // A patch further back goes out at once, on its own.
  s.Seek(10, SeekOrigin::kBeginning);
  s.Write("QQQ", 3);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1].position, 10);
  EXPECT_EQ(pieces[1].bytes, (std::vector<uint8_t>{'Q', 'Q', 'Q'}));
  s.Seek(0, SeekOrigin::kEnd);
  EXPECT_EQ(s.Position(), 400000);
  // This sends the 200000 bytes from position 200000 on, with the first patch already in place
  // among them.
  s.Finish();
  auto file = Assemble(pieces);
  data[400000 - 65600] = 'P';
  data[400000 - 65600 + 1] = 'P';
  std::fill(data.begin() + 10, data.begin() + 13, 'Q');
  EXPECT_TRUE(file == data);
}

TEST(WrapperStream, ReadsOnlyWhatTheWindowHolds) {
  std::vector<Piece> pieces;
  TZipForgeWrapperStream s("A.zip", 0, Collect(pieces));
  EXPECT_EQ(s.WindowCapacity(), 131200);
  auto data = Counting(200000);
  // The window of 131200 is flushed twice, each time sending 65600 bytes, so it ends up covering
  // 131200 to 200000.
  s.Write(data.data(), data.size());
  uint8_t buf[4];
  s.Seek(199990, SeekOrigin::kBeginning);
  EXPECT_EQ(s.Read(buf, 4), 4u);
  EXPECT_EQ(buf[0], data[199990]);
  s.Seek(5, SeekOrigin::kBeginning);
  EXPECT_THROW(s.Read(buf, 4), EStreamError);
  // The start is inside the window, but 199998 + 4 passes its end at 200000. The read fails as a
  // whole instead of returning the 2 bytes there are.
  s.Seek(199998, SeekOrigin::kBeginning);
  EXPECT_THROW(s.Read(buf, 4), EStreamError);
}

TEST(WrapperStream, PiecesAsTheWorkerSendsThemGiveTheSameArchive) {
  std::vector<ArchiveSource> sources = {
      testing::MemoryFolder("dane"),
      testing::MemorySource("dane/a.txt", testing::TextBytes(5000, 1)),
      testing::MemorySource("dane/duży.bin", testing::NoiseBytes(3 * 1024 * 1024 + 5, 2)),
      testing::MemorySource("dane/b.txt", testing::TextBytes(700000, 3)),
  };
  ZipWriterOptions options;
  options.level = 1;
  options.plain_comment = "\"x\"";
  // The reference archive is written with no wrapper in between; the same sources and options have
  // to give the same bytes.
  TMemoryStream direct;
  {
    testing::ArchiveMaker archive(direct, options);
    archive.storer.AddSources(sources);
    archive.writer.Close();
  }
  std::vector<Piece> pieces;
  {
    TZipForgeWrapperStream wrapper("A.zip", 200000, Collect(pieces));
    testing::ArchiveMaker archive(wrapper, options);
    archive.storer.AddSources(sources);
    archive.writer.Close();
    wrapper.Finish();
  }
  // Without a step back in position, equal files would say nothing about how patches of sent data
  // are handled.
  bool went_back = false;
  for (size_t i = 1; i < pieces.size(); ++i)
    went_back = went_back || pieces[i].position < pieces[i - 1].position;
  EXPECT_TRUE(went_back) << "a header patch should have gone out after later data";
  EXPECT_TRUE(Assemble(pieces) == direct.Bytes());
  // The order of the writes matters only where a patch covers earlier bytes: pieces that do
  // not overlap give the same file in any order.
  std::vector<Piece> shuffled = pieces;
  // Sorting by falling size puts large pieces first and small patches last, so a patch still lands
  // on top of the data it corrects. The sort is stable, so pieces of equal size stay in reversed
  // order.
  std::reverse(shuffled.begin(), shuffled.end());
  std::stable_sort(shuffled.begin(), shuffled.end(),
                   [](const Piece& a, const Piece& b) { return a.bytes.size() > b.bytes.size(); });
  EXPECT_TRUE(Assemble(shuffled) == direct.Bytes());
}

// Fails when a read starts at 18 MiB or later, so a source of 20 MiB delivers most of its bytes
// before the error.
class FailingAtTheEnd : public TMemoryStream {
 public:
  using TMemoryStream::TMemoryStream;
  size_t Read(void* buffer, size_t count) override {
    if (Position() >= 18 * 1024 * 1024) throw EStreamError(5, "zniknął");
    return TMemoryStream::Read(buffer, count);
  }
};

TEST(WrapperStream, AFileTakenBackAtTheEndLeavesNoOldBytesAfterTheArchive) {
  // Long enough for the writer to have sent part of it before the read fails.
  auto big = testing::NoiseBytes(20 * 1024 * 1024, 7);
  auto last = testing::MemorySource("dane/ostatni.bin", big);
  // The lambda owns a copy of the bytes and makes a new failing stream for each open, so a second
  // open would start from the beginning again.
  last.open = [big] { return std::make_unique<FailingAtTheEnd>(big); };
  std::vector<Piece> pieces;
  ZipWriterOptions options;
  options.plain_comment = "\"koniec\"";
  options.threads = 1;
  {
    TZipForgeWrapperStream wrapper("A.zip", 200000, Collect(pieces));
    testing::ArchiveMaker archive(wrapper, options);
    archive.storer.AddSources(
        {testing::MemorySource("dane/a.txt", testing::TextBytes(5000, 1)), last});
    archive.writer.Close();
    // The failed file is counted as skipped, and the archive is closed normally with the one that
    // was read.
    EXPECT_EQ(archive.storer.SkippedFiles().size(), 1u);
    wrapper.Finish();
  }
  auto file = Assemble(pieces);
  ASSERT_FALSE(file.empty());
  // The comment is the last field of an archive, so its closing quote must be the last byte;
  // leftovers of the dropped file would come after it.
  EXPECT_EQ(file.back(), '"');
  ZipReader reader(std::make_unique<TMemoryStream>(file));
  ASSERT_EQ(reader.Entries().size(), 1u);
  EXPECT_EQ(reader.Comment(), "\"koniec\"");
  EXPECT_TRUE(testing::ExtractBytes(reader, reader.Entries()[0]) == testing::TextBytes(5000, 1));
}

}  // namespace
}  // namespace vtx
