/*
 * Exercises the fragment arithmetic, the refused operations, the translation of read errors and
 * the choice between a normal open and a snapshot. Memory streams serve as sources except in the
 * last test, which needs a real file so that the normal open can both succeed and fail. Bytes from
 * Counting are the expected content of the reads.
 */
#include "common/archive/vtw_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/archive/archive_errors.h"
#include "common/archive/archive_test_support.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

using testing::Counting;

TVTWStream Fragmented(size_t size, int64_t chunk, int64_t threshold) {
  return TVTWStream("plik", std::make_unique<TMemoryStream>(Counting(size)), chunk, threshold);
}

std::vector<uint8_t> ReadAll(TStream& s) {
  std::vector<uint8_t> out;
  // Seven does not divide 100, so the last read of a full fragment asks for more than is left and
  // meets the limit in Read: 14 reads give 98 bytes, the next gives 2.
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
  for (const auto& c : cases) {
    TVTWStream s = Fragmented(c.size, c.chunk, c.threshold);
    EXPECT_EQ(s.FragmentCount(), c.count) << c.size;
    // The last fragment is the one whose Size is the remainder; for an uncut source it is fragment
    // 1 and Size is that of the whole source.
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
    // Selecting leaves the source where the previous read ended; this seek puts it on the
    // fragment's first byte. The result is relative to the fragment, hence 0 for each of them.
    EXPECT_EQ(s.Seek(0, SeekOrigin::kBeginning), 0);
    auto part = ReadAll(s);
    // The minimum ends the third range at 250 instead of 300.
    std::vector<uint8_t> want(all.begin() + (n - 1) * 100,
                              all.begin() + std::min<int64_t>(250, n * 100));
    EXPECT_EQ(part, want) << n;
  }
  s.SelectFragment(2);
  EXPECT_EQ(s.Seek(-10, SeekOrigin::kEnd), 90);
  EXPECT_EQ(ReadAll(s).size(), 10u);
  EXPECT_EQ(s.Seek(5, SeekOrigin::kBeginning), 5);
  EXPECT_EQ(s.Seek(3, SeekOrigin::kCurrent), 8);
  uint8_t b = 0;
  s.Read(&b, 1);
  // Fragment 2 starts at 100, so position 8 within it is byte 108 of the source.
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
  s.SetSize(0);
  EXPECT_EQ(s.Size(), 0);
  EXPECT_TRUE(ReadAll(s).empty());
  TVTWStream f = Fragmented(300, 100, 150);
  f.SetSize(0);
  // Selecting a fragment clears the truncation, so the size is a full chunk again.
  f.SelectFragment(2);
  EXPECT_FALSE(f.Truncated());
  EXPECT_EQ(f.Size(), 100);
}

class FailingStream : public TMemoryStream {
 public:
  size_t Read(void*, size_t) override { throw EStreamError(5, "dysk odmówił"); }
};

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

// Hands out 10 bytes where the real file has 3, so Size shows which source a stream ended up with.
// The counter reveals an open that should not have happened.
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
  o.force_snapshot = true;
  try {
    // open_locked is still false, so forcing alone does not reach the snapshot and the error made
    // up for the forced case comes out.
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
  // open_locked is set and an opener is present, so it is the missing file alone that rules out
  // the snapshot.
  EXPECT_THROW(TVTWStream(dir / "nie-ma", o), EFOpenError);
  // Only the forced stream got as far as the opener; the normal, refused and missing cases added
  // nothing.
  EXPECT_EQ(snapshots.opened, 1);
}

}  // namespace
}  // namespace vtx
