/*
 * Checks sizes, durations and counting words with values that can be worked out by hand. The sizes
 * expect a '.', so the test needs a numeric locale with that sign, as "C" is at program start.
 */
#include "base/human_texts.h"

#include <gtest/gtest.h>

#include <clocale>

namespace vtx {
namespace {

TEST(HumanTexts, SizesDurationsAndFileWords) {
  EXPECT_EQ(SizeText(1, 1536), "1.5 KB");
  EXPECT_EQ(SizeText(1, 1023), "1023 B");
  EXPECT_EQ(SizeText(2, 3 * 1048576LL), "3.00 MB");
  EXPECT_EQ(SizeText(0, 5LL * 1073741824), "5 GB");
  EXPECT_EQ(DurationText("-", 0), "-");
  EXPECT_EQ(DurationText("-", 1 + 2.0 / 24 + 3.0 / 1440 + 4.0 / 86400), "1d 2g 3m 4s");
  EXPECT_EQ(DurationText("-", 61.0 / 86400), "1m 1s");
  // 0.3 s becomes 300 ms, which holds no whole second, so every part is zero.
  EXPECT_EQ(DurationText("-", 0.3 / 86400), "-");
  struct W {
    int64_t n;
    const char* word;
  } words[] = {{0, "plików"}, {1, "plik"},    {2, "pliki"},  {4, "pliki"},
               {5, "plików"}, {12, "plików"}, {22, "plików"}};
  for (const auto& w : words) EXPECT_EQ(FileCountWord(w.n), w.word) << w.n;
}

}  // namespace
}  // namespace vtx
