/*
 * Checks the in-memory streams: the growth of the fast one's block, then the behaviour both must
 * share, run through TStream pointers from a table of factories. A last test fixes the one place
 * where they differ on purpose, a seek to before the start.
 */
#include "common/memory_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"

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
  // One-byte writes outgrow the block by a single byte each time, so the capacity equals the step:
  // 8192, 16384, 24576 and so on, 13 reallocations for 102400 bytes.
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i], (i + 1) * 8192);
  EXPECT_EQ(s.Size(), 100 * 1024);
  EXPECT_EQ(s.Capacity() % s.GrowthStep(), 0u);
  s.Seek(0, SeekOrigin::kBeginning);
  uint8_t b = 0;
  s.Seek(300, SeekOrigin::kBeginning);
  EXPECT_EQ(s.Read(&b, 1), 1u);
  EXPECT_EQ(b, static_cast<uint8_t>(300));
  s.Clear();
  EXPECT_EQ(s.Capacity(), 0u);
}

// Both memory streams serve the archive code through the one stream interface.
TEST(MemoryStream, BothKeepTheStreamContract) {
  const std::vector<std::pair<std::string, std::function<std::unique_ptr<TStream>()>>> makers = {
      {"vector", [] { return std::make_unique<TMemoryStream>(); }},
      {"fast", [] { return std::make_unique<TFastMemoryStream>(); }},
  };
  for (const auto& [name, make] : makers) {
    std::unique_ptr<TStream> s = make();
    s->WriteAll("abcdef", 6);
    EXPECT_EQ(s->Size(), 6) << name;
    EXPECT_EQ(s->Seek(-2, SeekOrigin::kEnd), 4) << name;
    // Overwrites "ef" and adds one byte, giving "abcdXYZ"; the cut to 5 below then leaves "abcdX".
    s->WriteAll("XYZ", 3);
    EXPECT_EQ(s->Position(), 7) << name;
    EXPECT_TRUE(s->CanShrink()) << name;
    s->SetSize(5);
    EXPECT_EQ(s->Size(), 5) << name;
    EXPECT_EQ(s->Position(), 5) << name << ": the position follows a cut end";
    s->Seek(0, SeekOrigin::kBeginning);
    char read[5] = {};
    s->ReadExact(read, 5);
    EXPECT_EQ(std::string(read, 5), "abcdX") << name;
    EXPECT_THROW(s->ReadExact(read, 1), EStreamError) << name;
    EXPECT_THROW(s->SetSize(-1), EStreamError) << name;
  }
}

TEST(MemoryStream, OnlyTheFastOneTakesAPositionBeforeTheStartAsTheStart) {
  TFastMemoryStream fast;
  // On a new stream the target is 0 - 5, which the fast stream raises to 0.
  EXPECT_EQ(fast.Seek(-5, SeekOrigin::kCurrent), 0);
  TMemoryStream vector;
  EXPECT_THROW(vector.Seek(-5, SeekOrigin::kCurrent), EStreamError);
}

}  // namespace
}  // namespace vtx
