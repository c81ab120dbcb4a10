/*
 * Checks TCOWBuffer and TCOWChunk through their public methods. A table of insertions covers
 * ordering, joining and which bytes survive an overlap; separate tests cover partial overlays,
 * refused arguments and the order check in Merge. In the table, the letters differ between
 * insertions, so the expected text shows which insertion each byte came from.
 */
#include "common/reading/cow_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "common/reading/reading_errors.h"

namespace vtx {
namespace {

struct Range {
  int64_t offset;
  std::string bytes;
};

// Copies the chunks out in stored order, so a comparison with the expected list checks the sorting
// as well.
std::vector<Range> Contents(const TCOWBuffer& buffer) {
  std::vector<Range> out;
  for (const auto& c : buffer.Chunks()) {
    out.push_back({c.Offset(), std::string(reinterpret_cast<const char*>(c.Data()), c.Size())});
  }
  return out;
}

void Add(TCOWBuffer& buffer, const Range& r) {
  buffer.Add(reinterpret_cast<const uint8_t*>(r.bytes.data()), static_cast<int64_t>(r.bytes.size()),
             r.offset);
}

struct AddCase {
  const char* name;
  std::vector<Range> adds;
  std::vector<Range> expected;
};

class CowBufferAdd : public ::testing::TestWithParam<AddCase> {};

// Replays the insertions in the order given, since that order decides which bytes count as oldest.
TEST_P(CowBufferAdd, KeepsChunksSortedApartAndOldestBytes) {
  TCOWBuffer buffer;
  for (const auto& r : GetParam().adds) Add(buffer, r);
  const auto got = Contents(buffer);
  // Fatal on a mismatch, because the loop below indexes both lists by the same i.
  ASSERT_EQ(got.size(), GetParam().expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].offset, GetParam().expected[i].offset) << i;
    EXPECT_EQ(got[i].bytes, GetParam().expected[i].bytes) << i;
  }
  int64_t total = 0;
  for (const auto& r : GetParam().expected) total += static_cast<int64_t>(r.bytes.size());
  EXPECT_EQ(buffer.TotalSize(), total);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CowBufferAdd,
    ::testing::Values(
        AddCase{"apart_sorted",
                {{20, "cc"}, {0, "aa"}, {10, "bb"}},
                {{0, "aa"}, {10, "bb"}, {20, "cc"}}},
        AddCase{"touching_after", {{0, "aaaa"}, {4, "bbbb"}}, {{0, "aaaabbbb"}}},
        AddCase{"touching_before", {{4, "bbbb"}, {0, "aaaa"}}, {{0, "aaaabbbb"}}},
        AddCase{"overlap_earlier_wins", {{0, "aaaa"}, {2, "BBBB"}}, {{0, "aaaaBB"}}},
        AddCase{"overlap_from_before", {{4, "bbbb"}, {2, "AAAA"}}, {{2, "AAbbbb"}}},
        AddCase{"same_range_twice", {{5, "old!"}, {5, "new!"}}, {{5, "old!"}}},
        AddCase{"inside_existing", {{0, "abcdefgh"}, {2, "XY"}}, {{0, "abcdefgh"}}},
        AddCase{"covering_existing", {{3, "de"}, {0, "ABCDEFGH"}}, {{0, "ABCdeFGH"}}},
        AddCase{"bridging_two", {{0, "aa"}, {6, "bb"}, {1, "XXXXXX"}}, {{0, "aaXXXXbb"}}},
        AddCase{"bridging_touching", {{0, "aa"}, {4, "bb"}, {2, "XX"}}, {{0, "aaXXbb"}}},
        AddCase{"spanning_many",
                {{2, "b"}, {5, "e"}, {8, "h"}, {0, "ABCDEFGHIJ"}},
                {{0, "ABbDEeGHhJ"}}},
        AddCase{"gap_of_one_stays_apart", {{0, "aa"}, {3, "bb"}}, {{0, "aa"}, {3, "bb"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CowBuffer, OverlayCopiesCoveredBytesAndCountsThem) {
  TCOWBuffer buffer;
  Add(buffer, {10, "abcd"});
  Add(buffer, {20, "wxyz"});
  // The dots show that bytes outside the saved chunks are left as they were.
  std::string target(16, '.');
  // [8, 24): 2 bytes before, chunk 10..14, gap, chunk 20..24.
  const int64_t covered = buffer.Overlay(reinterpret_cast<uint8_t*>(target.data()), 16, 8);
  EXPECT_EQ(covered, 8);
  EXPECT_EQ(target, "..abcd......wxyz");
  // A null target only counts: of [12, 16), the chunk 10..14 covers 12 and 13.
  EXPECT_EQ(buffer.Overlay(nullptr, 4, 12), 2);  // partly covered
  // A chunk's end is exclusive, so the one ending at 14 adds nothing to a range that starts there.
  EXPECT_EQ(buffer.Overlay(nullptr, 4, 14), 0);  // the gap
  // [10, 24) spans both chunks, and the 6 bytes between them are not counted.
  EXPECT_EQ(buffer.Overlay(nullptr, 14, 10), 8);
  EXPECT_EQ(buffer.Overlay(nullptr, 0, 10), 0);
}

TEST(CowBuffer, InvalidRangesAreRefused) {
  TCOWBuffer buffer;
  const uint8_t byte = 1;
  // Each entry breaks one condition of the chunk constructor and keeps the others valid.
  for (auto [data, size, offset] : std::vector<std::tuple<const uint8_t*, int64_t, int64_t>>{
           {&byte, 1, -1}, {&byte, 0, 0}, {&byte, -5, 0}, {nullptr, 1, 0}}) {
    try {
      buffer.Add(data, size, offset);
      ADD_FAILURE() << size << "@" << offset;
    } catch (const ECOWChunk& e) {
      EXPECT_STREQ(e.what(), "Invalid parameter");
    }
  }
  // The chunk is built before the vector is touched, so a refused range leaves nothing behind.
  EXPECT_EQ(buffer.Count(), 0u);
}

TEST(CowChunk, MergeInWrongOrderIsAnInternalError) {
  const std::string a = "aaaa", b = "bbbb";
  // The two ranges, 4..8 and 0..4, touch without a gap, so it is the order alone that makes Merge
  // throw.
  TCOWChunk first(4, reinterpret_cast<const uint8_t*>(a.data()), 4);
  const TCOWChunk earlier(0, reinterpret_cast<const uint8_t*>(b.data()), 4);
  try {
    first.Merge(earlier);
    FAIL();
  } catch (const ECOWChunk& e) {
    EXPECT_STREQ(e.what(), "Cannot merge objects: invalid order");
  }
}

}  // namespace
}  // namespace vtx
