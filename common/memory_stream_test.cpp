#include "common/memory_stream.h"

#include <gtest/gtest.h>

namespace vtx {
namespace {

TEST(MemoryStream, GrowthStepGrowsBy8KiB) {
  TFastMemoryStream s;
  std::vector<size_t> steps;
  for (int i = 0; i < 100 * 1024; ++i) {
    uint8_t b = static_cast<uint8_t>(i);
    size_t before = s.Capacity();
    s.Write(&b, 1);
    if (s.Capacity() != before) steps.push_back(s.GrowthStep());
  }
  ASSERT_GE(steps.size(), 3u);
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i], (i + 1) * 8192);
  EXPECT_EQ(s.Size(), 100u * 1024);
  EXPECT_EQ(s.Capacity() % s.GrowthStep(), 0u);
  s.Seek(0, TFastMemoryStream::Origin::kBeginning);
  uint8_t b = 0;
  s.Seek(300, TFastMemoryStream::Origin::kBeginning);
  EXPECT_EQ(s.Read(&b, 1), 1u);
  EXPECT_EQ(b, static_cast<uint8_t>(300));
  s.Clear();
  EXPECT_EQ(s.Capacity(), 0u);
}

}  // namespace
}  // namespace vtx
