/*
 * Tests the packet container from both sides: built packets are compared with bytes written by
 * hand and walked back to their items, and damaged blocks are passed in to see that validation
 * refuses them and item reads stay in bounds. The handwritten blocks spell out the layout: total
 * length, kind and item count, then for each item its length and its bytes, every number a
 * little-endian 32-bit word. The tests share only the small byte helpers and can run in any order.
 */
#include "common/packets/packet.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/errors.h"
#include "common/packets/packet_errors.h"

namespace vtx {
namespace {

// Words of a packet written by hand, little-endian.
std::vector<uint8_t> Words(std::initializer_list<int32_t> words) {
  std::vector<uint8_t> out;
  for (int32_t w : words) {
    uint8_t b[4];
    StoreLE<int32_t>(b, w);
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// FromBytes takes damaged blocks too, so the verdict comes from ValidatePacket alone.
int Validate(const std::vector<uint8_t>& bytes) {
  return ValidatePacket(TKtPacket::FromBytes(bytes));
}

TEST(PacketContainer, PacketWithoutItemsIsSixteenBytesWithZeroWord) {
  TKtPacket p = BuildPacket(qpiTime, {});
  EXPECT_EQ(std::vector<uint8_t>(p.Bytes().begin(), p.Bytes().end()), Words({16, 850, 0, 0}));
  EXPECT_EQ(ValidatePacket(p), kPacketValid);
  // With a count of 0, the fourth word is padding up to 16 bytes, and it has to be zero.
  EXPECT_EQ(Validate(Words({16, 850, 0, 1})), kPacketInvalid);
}

TEST(PacketContainer, OneEmptyItemIsSixteenBytesAndValid) {
  TKtPacket p = BuildPacket(qpiExecCommand, {std::string()});
  // As long as a packet without items: here the fourth word is the length of the empty item, and
  // only the count tells the two apart.
  EXPECT_EQ(std::vector<uint8_t>(p.Bytes().begin(), p.Bytes().end()), Words({16, 5000, 1, 0}));
  EXPECT_EQ(ValidatePacket(p), kPacketValid);
  // Starts non-empty, to show that reading an empty item clears the target.
  std::vector<uint8_t> copy{9};
  EXPECT_EQ(p.GetItem(0, copy), 0);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(p.ItemAsText(0), "");
}

TEST(PacketContainer, TotalBelowSixteenIsInvalidWhateverFollows) {
  // Covers every total from -1 to 15, so a negative length has to fail the same check as a short
  // one.
  for (int32_t total = -1; total < 16; ++total) {
    SCOPED_TRACE(total);
    // The block is large enough that a checker trusting the count would find "items".
    EXPECT_EQ(Validate(Words({total, 800, 0, 0, 0, 0})), kPacketInvalid);
    EXPECT_EQ(Validate(Words({total, 800, 0, 0})), kPacketInvalid);
  }
  // Three bytes cannot even hold the total length, so the check of the block size has to come
  // before any word is loaded.
  EXPECT_EQ(Validate({16, 0, 0}), kPacketInvalid);
  EXPECT_EQ(ValidatePacket(TKtPacket()), kPacketInvalid);
}

TEST(PacketContainer, MalformedItemWalksAreInvalid) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Each block breaks one rule. In the first, two empty items end at 12 + 4 + 4 = 20, leaving no
  // room for the third. In the second, the one-byte item ends at 17 of 18, so one byte is left for
  // a four-byte length. A length of 0x7fffffff would overflow a signed 32-bit sum if it were added
  // to the offset before being compared. The last two show that the block must be exactly as long
  // as its total, neither longer nor shorter.
  const std::vector<Case> cases = {
      {"count promises more items than the bytes hold", Words({20, 800, 3, 0, 0})},
      {"count promises an item whose length field is cut off",
       Concat(Words({18, 800, 2, 1}), {0x41, 0x00})},
      {"negative count", Words({16, 800, -1, 0})},
      {"negative item length", Words({20, 800, 1, -4, 0})},
      {"item longer than total - 16", Words({20, 800, 1, 5, 0})},
      {"item running past the total", Words({20, 800, 1, 0x7fffffff, 0})},
      {"bytes left after the last item", Words({24, 800, 1, 4, 7, 0})},
      {"count zero with a total above 16", Words({20, 800, 0, 0, 0})},
      {"block longer than the total", Concat(Words({20, 800, 1, 4, 7}), {0})},
      {"block shorter than the total", Words({24, 800, 1, 4, 7})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Validate(c.bytes), kPacketInvalid);
  }
}

TEST(PacketContainer, BuiltPacketsWalkBackToTheirItems) {
  // Empty items stand first and in the middle, where the walk may advance by the length word only.
  const std::vector<std::string> texts = {"", "a", std::string(300, 'x'), "", "zażółć"};
  std::vector<PacketItem> items(texts.begin(), texts.end());
  TKtPacket p = BuildPacket(qpiMessage, items);
  // 12 bytes of header, then 4 for each length plus the data: 12 + 5 * 4 + (0 + 1 + 300 + 0 + 10)
  // = 343, the last text being 10 bytes in UTF-8.
  size_t expected_total = 12;
  for (const auto& t : texts) expected_total += 4 + t.size();
  EXPECT_EQ(p.Size(), expected_total);
  EXPECT_EQ(p.TotalLength(), static_cast<int32_t>(expected_total));
  EXPECT_EQ(p.Kind(), qpiMessage);
  EXPECT_EQ(p.Count(), 5);
  EXPECT_EQ(ValidatePacket(p), kPacketValid);
  auto views = p.Items();
  ASSERT_TRUE(views.has_value());
  ASSERT_EQ(views->size(), texts.size());
  // Every item is read through the view, as text and as a copy, and the three must agree.
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(BytesToText((*views)[i]), texts[i]);
    EXPECT_EQ(p.ItemAsText(i), texts[i]);
    std::vector<uint8_t> copy;
    EXPECT_EQ(p.GetItem(i, copy), static_cast<int32_t>(texts[i].size()));
    EXPECT_EQ(BytesToText(copy), texts[i]);
  }
  ASSERT_TRUE(TryBuildPacket(qpiMessage, items).has_value());
  EXPECT_EQ(ValidatePacket(*TryBuildPacket(qpiMessage, items)), kPacketValid);
}

TEST(PacketContainer, ItemOutsideTheCountGivesMinusOneAndNoData) {
  TKtPacket p = BuildPacket(qpiMessage, {"ab", Int32Item(3000)});
  // 2 equals the count and is the first index past the end. The target starts with data, to show
  // that a failed read empties it.
  for (int32_t index : {-1, 2, 1000}) {
    std::vector<uint8_t> copy{1, 2};
    EXPECT_EQ(p.GetItem(index, copy), kItemOutOfRange) << index;
    EXPECT_TRUE(copy.empty());
    EXPECT_FALSE(p.Item(index).has_value());
    EXPECT_EQ(p.ItemAsText(index), "");
  }
}

TEST(PacketContainer, ReadingItemsOfADamagedPacketStaysInsideTheBlock) {
  // Count 2, but the second length points far past the end.
  TKtPacket p =
      TKtPacket::FromBytes(Concat(Words({21, 800, 2, 1}), {0x41, 0xff, 0xff, 0xff, 0x7f}));
  std::vector<uint8_t> copy;
  // Damage further on does not spoil earlier items: the one-byte item 0 is still readable.
  EXPECT_EQ(p.GetItem(0, copy), 1);
  // Index 1 is below the count, so this is a fault in the walk and not an index out of range.
  // Items() below gives nothing at all rather than the good part.
  EXPECT_EQ(p.GetItem(1, copy), kItemWalkFault);
  EXPECT_TRUE(copy.empty());
  EXPECT_FALSE(p.Items().has_value());
  EXPECT_THROW(p.ItemAsInt32(1), EKTPInvalidParameter);
  // A block too short for a header has no items at all.
  TKtPacket stub = TKtPacket::FromBytes({1, 2, 3});
  // The count would lie at offset 8, outside the three bytes, so it is taken as 0 and every index
  // is out of range.
  EXPECT_EQ(stub.Count(), 0);
  EXPECT_EQ(stub.GetItem(0, copy), kItemOutOfRange);
}

TEST(PacketContainer, TypedReadsCheckTheItemSize) {
  const std::vector<uint8_t> three{1, 2, 3};
  TKtPacket p =
      BuildPacket(qpiFile, {Int32Item(-2), Int64Item(-3), three, std::vector<uint8_t>{7}});
  EXPECT_EQ(p.ItemAsInt32(0), -2);
  EXPECT_EQ(p.ItemAsInt64(1), -3);
  EXPECT_EQ(p.ItemAsByte(3), 7);
  try {
    p.ItemAsInt32(2);
    FAIL() << "a 3-byte item read as int32";
  } catch (const EKTPInvalidParameter& e) {
    EXPECT_STREQ(e.what(), "Parametr 2 nie jest poprawny.");
  }
  struct Case {
    const char* what;
    std::function<void()> read;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"int64 of an int32", [&] { p.ItemAsInt64(0); }, "Parametr 0 nie jest poprawny."},
      {"int32 of an int64", [&] { p.ItemAsInt32(1); }, "Parametr 1 nie jest poprawny."},
      {"byte of 3 bytes", [&] { p.ItemAsByte(2); }, "Parametr 2 nie jest poprawny."},
      {"missing item", [&] { p.ItemAsInt32(4); }, "Parametr 4 nie jest poprawny."},
      {"index -1", [&] { p.ItemAsInt64(-1); }, "Parametr -1 nie jest poprawny."},
  };
  // A wrong size, an index equal to the count and a negative index all raise the same text, which
  // carries the index exactly as it was asked for.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.read();
      ADD_FAILURE() << "no exception";
    } catch (const EKTPException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(PacketContainer, KindNames) {
  // 5000 is the value of qpiExecCommand, yet it has no name here and gets the unknown text, as
  // does a negative kind with its sign kept.
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {500, "qpiFatList"},
      {600, "qpiBackUP"},
      {620, "qpiBackupFinished_E"},
      {900, "qpiWorkerVersion DEP!"},
      {1555, "qpi_internal_ServerTimeRequest"},
      {1900, "qpi_internal_WorkerVersion"},
      {1950, "qpi_internal_BackupBeforeShutdown"},
      {1960, "Nieznany rodzaj pakietu: 1960"},
      {3100, "qpiSHUTTINGDOWN"},
      {5000, "Nieznany rodzaj pakietu: 5000"},
      {4711, "Nieznany rodzaj pakietu: 4711"},
      {-7, "Nieznany rodzaj pakietu: -7"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(PacketKindName(kind), name);
}

TEST(PacketContainer, ItemsBeyondTwoGigabytesAreRefusedBeforeAnyCopy) {
  // Reserved but never touched: the builder must refuse on the sizes alone.
  const size_t gib = size_t{1} << 30;
  void* area = mmap(nullptr, gib, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  ItemBytes huge(static_cast<const uint8_t*>(area), gib);
  // One area is listed twice: 2 * 2^30 = 2^31 bytes, one more than a signed 32-bit total can hold
  // even before the header is added.
  const std::vector<PacketItem> items = {huge, huge};
  EXPECT_THROW(BuildPacket(qpiFile, items), EKTPException);
  // The same refusal without an exception: an empty optional.
  EXPECT_FALSE(TryBuildPacket(qpiFile, items).has_value());
  // The items point into this area, so it is released only after both builders have run.
  munmap(area, gib);
}

}  // namespace
}  // namespace vtx
