/*
 * Tests the two streams at the ends of archive writing: TVTWStream, which reads a source file
 * whole, in fragments or through a snapshot, and TZipForgeWrapperStream, which sends the archive
 * out in pieces. Sources are mostly byte patterns in memory, so that results can be compared byte
 * for byte. For the wrapper, a callback gathers the pieces with their positions, and Assemble puts
 * them together into the file a receiver would have.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>

#include "common/archive/archive_errors.h"
#include "common/archive/archive_test_support.h"
#include "common/archive/snapshot_opener.h"
#include "common/archive/vtw_stream.h"
#include "common/archive/wrapper_stream.h"
#include "common/archive/zip_writer.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 and byte 256 is
// 1. Data read from the wrong offset therefore shows up in a comparison.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

TVTWStream Fragmented(size_t size, int64_t chunk, int64_t threshold) {
  return TVTWStream("plik", std::make_unique<TMemoryStream>(Counting(size)), chunk, threshold);
}

// The odd buffer of 7 bytes makes reads end short at a fragment's end: 100 bytes are 14 full reads
// and one of 2. A read of 0 bytes ends the loop.
std::vector<uint8_t> ReadAll(TStream& s) {
  std::vector<uint8_t> out;
  uint8_t buf[7];
  while (size_t n = s.Read(buf, sizeof buf)) out.insert(out.end(), buf, buf + n);
  return out;
}

TEST(VTWStream, CutsLargeSourcesIntoFragments) {
  struct Case {
    size_t size;
    int64_t chunk, threshold, count, last;
  } cases[] = {
      {200, 100, 150, 3, 0},    // exactly twice the chunk: a last fragment of 0 bytes
      {150, 100, 150, 1, 150},  // a size equal to the threshold is not cut
      {151, 100, 150, 2, 51},  {500, 0, 150, 1, 500}, {500, 100, 0, 1, 500},
  };
  // A cut source has size / chunk + 1 fragments: 151 / 100 gives 2, the last with 51 bytes. A
  // chunk or a threshold of 0 turns the cutting off.
  for (const auto& c : cases) {
    TVTWStream s = Fragmented(c.size, c.chunk, c.threshold);
    EXPECT_EQ(s.FragmentCount(), c.count) << c.size;
    // Fragments are numbered from 1, so the count is also the number of the last one.
    s.SelectFragment(s.FragmentCount());
    EXPECT_EQ(s.Size(), c.last) << c.size;
  }
}

TEST(VTWStream, ReadsAndSeeksWithinTheCurrentFragment) {
  auto all = Counting(250);
  TVTWStream s = Fragmented(250, 100, 150);
  ASSERT_EQ(s.FragmentCount(), 3);
  for (int64_t n = 1; n <= 3; ++n) {
    s.SelectFragment(n);
    EXPECT_EQ(s.Seek(0, SeekOrigin::kBeginning), 0);
    auto part = ReadAll(s);
    // Fragment 3 would reach byte 300, so its end is limited to the 250 bytes there are.
    std::vector<uint8_t> want(all.begin() + (n - 1) * 100,
                              all.begin() + std::min<int64_t>(250, n * 100));
    EXPECT_EQ(part, want) << n;
  }
  s.SelectFragment(2);
  // Size and positions are those of the fragment. Fragment 2 holds bytes 100 to 199, so 10 before
  // its end is 90, which is byte 190 of the source.
  EXPECT_EQ(s.Seek(-10, SeekOrigin::kEnd), 90);
  EXPECT_EQ(ReadAll(s).size(), 10u);
  EXPECT_EQ(s.Seek(5, SeekOrigin::kBeginning), 5);
  EXPECT_EQ(s.Seek(3, SeekOrigin::kCurrent), 8);
  uint8_t b = 0;
  s.Read(&b, 1);
  // Position 8 in fragment 2 is byte 100 + 8 of the source.
  EXPECT_EQ(b, all[108]);
  EXPECT_THROW(s.SelectFragment(4), EVTWStream);
}

TEST(VTWStream, OnlyBecomesEmptyAndNeverWrites) {
  TVTWStream s = Fragmented(50, 0, 0);
  try {
    s.SetSize(10);
    ADD_FAILURE();
  } catch (const EVTWStream& e) {
    EXPECT_STREQ(e.what(),
                 "Nie można ustawić rozmiaru pliku. Powód: Funkcja nie jest obsługiwana.");
  }
  try {
    s.Write("x", 1);
    ADD_FAILURE();
  } catch (const EVTWStream& e) {
    EXPECT_STREQ(e.what(), "Nie można zapisać pliku. Funkcja nie jest obsługiwana.");
  }
  // 0 is the one size accepted here; the stream then reads as empty.
  s.SetSize(0);
  EXPECT_EQ(s.Size(), 0);
  EXPECT_TRUE(ReadAll(s).empty());
  TVTWStream f = Fragmented(300, 100, 150);
  f.SetSize(0);
  // Selecting a fragment undoes the emptying, so the next fragment has its full 100 bytes again.
  f.SelectFragment(2);
  EXPECT_FALSE(f.Truncated());
  EXPECT_EQ(f.Size(), 100);
}

class FailingStream : public TMemoryStream {
 public:
  size_t Read(void*, size_t) override { throw EStreamError(5, "dysk odmówił"); }
};

// The source's EStreamError must come out as an EZipError with the read code and the same text.
TEST(VTWStream, ReadFailuresBecomeTheWritersReadError) {
  TVTWStream s("plik", std::make_unique<FailingStream>(), 0, 0);
  uint8_t b;
  try {
    s.Read(&b, 1);
    ADD_FAILURE();
  } catch (const EZipError& e) {
    EXPECT_EQ(e.Code(), kZipErrorRead);
    EXPECT_STREQ(e.what(), "dysk odmówił");
  }
}

// Hands out 10 bytes where the real file has 3, so the size alone tells which way a stream was
// opened. It also checks the retry count and wait that the stream passes on.
class CountingSnapshots : public ISnapshotOpener {
 public:
  std::unique_ptr<TStream> OpenSnapshot(const std::string&, int retries, int wait,
                                        bool force) override {
    ++opened;
    EXPECT_EQ(retries, 10);
    EXPECT_EQ(wait, 3);
    last_force = force;
    return std::make_unique<TMemoryStream>(Counting(10));
  }
  int opened = 0;
  bool last_force = false;
};

TEST(VTWStream, FallsBackToASnapshotOnlyWhenAllowedAndTheFileExists) {
  vtx::testing::TempFolder dir;
  std::string file = dir / "plik.bin";
  {
    TFileStream f(file, fmCreate);
    f.Write("abc", 3);
  }
  CountingSnapshots snapshots;
  TVTWStream::Options o;
  o.snapshots = &snapshots;
  TVTWStream normal(file, o);
  EXPECT_FALSE(normal.ThroughSnapshot());
  EXPECT_EQ(normal.Size(), 3);
  // Forcing a snapshot without open_locked is refused, and the opener is not called.
  o.force_snapshot = true;
  try {
    TVTWStream refused(file, o);
    ADD_FAILURE();
  } catch (const EFOpenError& e) {
    EXPECT_STREQ(e.what(), "Force OFM");
  }
  o.open_locked = true;
  TVTWStream forced(file, o);
  EXPECT_TRUE(forced.ThroughSnapshot());
  EXPECT_TRUE(snapshots.last_force);
  EXPECT_EQ(forced.Size(), 10);
  o.force_snapshot = false;
  // open_locked is still set, yet a missing file raises at once. The count below stays at 1, from
  // the forced stream alone.
  EXPECT_THROW(TVTWStream(dir / "nie-ma", o), EFOpenError);
  EXPECT_EQ(snapshots.opened, 1);
}

TEST(VTWStream, ReadsThroughTheConsistentReadingModulesSnapshot) {
  vtx::testing::TempFolder dir;
  std::string file = dir / "zablokowany.txt";
  auto content = testing::TextBytes(300000, 5);
  {
    TFileStream f(file, fmCreate);
    f.Write(content.data(), content.size());
  }
  TSnapshotOptions base;
  base.use_listener = false;
  base.use_clone = false;
  std::vector<std::chrono::milliseconds> waits;
  // Records the waits instead of sleeping, so the test can check the first one, 3 seconds, without
  // spending it.
  base.sleep = [&](std::chrono::milliseconds wait) { waits.push_back(wait); };
  TFileSnapshotOpener opener(base);
  TZipWriterOptions options;
  options.snapshots = &opener;
  options.open_locked_files = true;
  TMemoryStream out;
  TZipWriter writer(out, options);
  bool through_snapshot = false;
  writer.after_open_source_file = [&](const std::string&, std::unique_ptr<TStream>& source,
                                      TDirItem&) {
    // Gives null when the source is some other stream, which then counts as not read through a
    // snapshot.
    auto* vtw = dynamic_cast<TVTWStream*>(source.get());
    through_snapshot = vtw && vtw->ThroughSnapshot();
  };
  writer.SetForceOpenFileManager(true);
  writer.AddFiles({file});
  EXPECT_FALSE(writer.ForceOpenFileManager());  // cleared after one source
  writer.Close();
  EXPECT_TRUE(through_snapshot);
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.front(), std::chrono::milliseconds(3000));
  TZipReader reader(std::make_unique<TMemoryStream>(out.Bytes()));
  ASSERT_EQ(reader.Entries().size(), 1u);
  EXPECT_TRUE(testing::ExtractBytes(reader, reader.Entries()[0]) == content);
}

struct Piece {
  std::vector<uint8_t> bytes;
  int64_t position;
};

// The callback keeps a reference, so the vector must outlive the stream that calls it. The bytes
// are copied out of data during the call.
TZipForgeWrapperStream::WriteCallback Collect(std::vector<Piece>& pieces) {
  return [&pieces](const uint8_t* data, const std::string& name, size_t count, int64_t position) {
    EXPECT_EQ(name, "A.zip");
    pieces.push_back({std::vector<uint8_t>(data, data + count), position});
  };
}

// Lays the pieces down in the order given, so a later one overwrites what it covers. Gaps are
// filled with zeros until a piece lands there.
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
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].position, 0);
  // The window is full at 265,600 bytes; all but the last 65,600 go out, which makes one piece of
  // 200,000. The other 134,400 bytes then fit, so the window covers 200,000 to 400,000.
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
  // The end is still that of the whole archive; going back to patch does not shorten it.
  EXPECT_EQ(s.Position(), 400000);
  // Sends what the window still holds, the "PP" patch included; without it the file would lack its
  // tail.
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
  // With a piece size of 0 the window still holds twice 65,600 bytes.
  EXPECT_EQ(s.WindowCapacity(), 131200);
  auto data = Counting(200000);
  s.Write(data.data(), data.size());
  uint8_t buf[4];
  s.Seek(199990, SeekOrigin::kBeginning);
  EXPECT_EQ(s.Read(buf, 4), 4u);
  EXPECT_EQ(buf[0], data[199990]);
  s.Seek(5, SeekOrigin::kBeginning);
  // Byte 5 has already been sent and cannot be read back.
  EXPECT_THROW(s.Read(buf, 4), EStreamError);
  s.Seek(199998, SeekOrigin::kBeginning);
  // Only 2 of the 4 bytes exist here, and the stream raises instead of giving a short read.
  EXPECT_THROW(s.Read(buf, 4), EStreamError);
}

TEST(WrapperStream, PiecesAsTheWorkerSendsThemGiveTheSameArchive) {
  std::vector<TZipWriter::Source> sources = {
      testing::MemoryFolder("dane"),
      testing::MemorySource("dane/a.txt", testing::TextBytes(5000, 1)),
      testing::MemorySource("dane/duży.bin", testing::NoiseBytes(3 * 1024 * 1024 + 5, 2)),
      testing::MemorySource("dane/b.txt", testing::TextBytes(700000, 3)),
  };
  TZipWriterOptions options;
  options.level = 1;
  options.plain_comment = "\"x\"";
  TMemoryStream direct;
  {
    TZipWriter writer(direct, options);
    writer.AddSources(sources);
    writer.Close();
  }
  std::vector<Piece> pieces;
  {
    TZipForgeWrapperStream wrapper("A.zip", 200000, Collect(pieces));
    TZipWriter writer(wrapper, options);
    writer.AddSources(sources);
    writer.Close();
    // Comes after the writer's Close, which still writes to the wrapper.
    wrapper.Finish();
  }
  bool went_back = false;
  for (size_t i = 1; i < pieces.size(); ++i)
    went_back = went_back || pieces[i].position < pieces[i - 1].position;
  // Makes sure that the run really contained a patch sent late; without one, the comparison below
  // would prove less.
  EXPECT_TRUE(went_back) << "a header patch should have gone out after later data";
  EXPECT_TRUE(Assemble(pieces) == direct.Bytes());
  // The order of the writes matters only where a patch covers earlier bytes: pieces that do
  // not overlap give the same file in any order.
  std::vector<Piece> shuffled = pieces;
  std::reverse(shuffled.begin(), shuffled.end());
  // Largest first keeps the small patches behind the data they cover, while pieces of equal size
  // stay in reversed order.
  std::stable_sort(shuffled.begin(), shuffled.end(),
                   [](const Piece& a, const Piece& b) { return a.bytes.size() > b.bytes.size(); });
  EXPECT_TRUE(Assemble(shuffled) == direct.Bytes());
}

// Reads normally until the position reaches 18 MiB, then fails, so most of a 20 MiB source is
// already delivered by that time.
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
  // Replaces only the way the source is opened; its name and the rest stay as MemorySource made
  // them.
  last.open = [big] { return std::make_unique<FailingAtTheEnd>(big); };
  std::vector<Piece> pieces;
  TZipWriterOptions options;
  options.plain_comment = "\"koniec\"";
  options.threads = 1;
  {
    TZipForgeWrapperStream wrapper("A.zip", 200000, Collect(pieces));
    TZipWriter writer(wrapper, options);
    writer.AddSources({testing::MemorySource("dane/a.txt", testing::TextBytes(5000, 1)), last});
    writer.Close();
    EXPECT_EQ(writer.SkippedFiles().size(), 1u);
    wrapper.Finish();
  }
  auto file = Assemble(pieces);
  ASSERT_FALSE(file.empty());
  // The comment is the last thing in a ZIP file, so the last byte must be its closing quote. Bytes
  // left from the file taken back would stand after it.
  EXPECT_EQ(file.back(), '"');
  TZipReader reader(std::make_unique<TMemoryStream>(file));
  // Only a.txt remains; the failed file must not be listed either.
  ASSERT_EQ(reader.Entries().size(), 1u);
  EXPECT_EQ(reader.Comment(), "\"koniec\"");
  EXPECT_TRUE(testing::ExtractBytes(reader, reader.Entries()[0]) == testing::TextBytes(5000, 1));
}

}  // namespace
}  // namespace vtx
