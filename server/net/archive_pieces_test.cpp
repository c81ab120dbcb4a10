/*
 * Checks how ranges merge and how a record is tied to its station, through the public methods
 * alone and without touching a file. Each test builds its own object, but the calls inside a test
 * build on each other, so their order matters.
 */
#include "server/net/archive_pieces.h"

#include <gtest/gtest.h>

namespace vtx {
namespace {

TEST(WrittenRanges, MergesOverlapsAndFindsTheFirstHole) {
  WrittenRanges ranges;
  // With no ranges at all, a size of 0 has nothing to cover, while a size of 10 already lacks byte
  // 0.
  EXPECT_EQ(ranges.FirstGap(0), std::nullopt);
  EXPECT_EQ(ranges.FirstGap(10), 0);
  ranges.Add(100, 50);  // a later piece first
  ranges.Add(0, 60);
  EXPECT_EQ(ranges.FirstGap(150), 60);
  ranges.Add(60, 40);
  EXPECT_EQ(ranges.RangeCount(), 1u);
  EXPECT_EQ(ranges.FirstGap(150), std::nullopt);
  ranges.Add(10, 5);  // going back to patch a header changes nothing
  EXPECT_EQ(ranges.RangeCount(), 1u);
  // Bytes the file has beyond what was written are a hole, whatever was received last.
  EXPECT_EQ(ranges.FirstGap(151), 150);
  ranges.Add(200, 10);
  EXPECT_EQ(ranges.FirstGap(210), 150);
}

TEST(ArchivePieces, OnlyAnArchiveAskedForHasARecordOfItsStation) {
  ArchivePieces pieces;
  pieces.Written("/s/PC1.VTF/b.zip", 0, 10);
  pieces.MarkDamaged("/s/PC1.VTF/b.zip");
  EXPECT_FALSE(pieces.AskedFor("/s/PC1.VTF/b.zip", "PC1"));
  EXPECT_EQ(pieces.Count(), 0u);

  pieces.Begin("/s/PC1.VTF/a.zip", "PC1");
  EXPECT_TRUE(pieces.AskedFor("/s/PC1.VTF/a.zip", "pc1"));
  EXPECT_FALSE(pieces.AskedFor("/s/PC1.VTF/a.zip", "PC2"));
  pieces.Written("/s/PC1.VTF/a.zip", 0, 10);
  pieces.MarkDamaged("/s/PC1.VTF/a.zip");
  // A Take for the wrong station must leave the record in place, which the next Take proves.
  EXPECT_FALSE(pieces.Take("/s/PC1.VTF/a.zip", "PC2"));
  auto record = pieces.Take("/s/PC1.VTF/a.zip", "PC1");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->damaged);
  EXPECT_EQ(record->written.FirstGap(10), std::nullopt);
  EXPECT_FALSE(pieces.Take("/s/PC1.VTF/a.zip", "PC1"));
}

TEST(ArchivePieces, ANewJobOfTheStationEndsItsEarlierOneAndBringsItsSizeLimit) {
  ArchivePieces pieces;
  pieces.Begin("/s/PC1.VTF/a.zip", "PC1");
  pieces.Begin("/s/PC2.VTF/a.zip", "PC2");
  // The different case of the name must still end the record of PC1, and the record of PC2 must
  // survive.
  pieces.Begin("/s/PC1.VTF/b.zip", "pc1", 1000);
  EXPECT_FALSE(pieces.SizeLimit("/s/PC1.VTF/a.zip", "PC1"));
  EXPECT_EQ(pieces.SizeLimit("/s/PC1.VTF/b.zip", "PC1"), 1000);
  EXPECT_EQ(pieces.SizeLimit("/s/PC2.VTF/a.zip", "PC2"), kMaxArchiveOffset);
  pieces.Begin("/s/PC2.VTF/b.zip", "PC2", kMaxArchiveOffset * 2);
  EXPECT_EQ(pieces.SizeLimit("/s/PC2.VTF/b.zip", "PC2"), kMaxArchiveOffset);
}

}  // namespace
}  // namespace vtx
