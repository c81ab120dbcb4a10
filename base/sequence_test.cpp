/*
 * Draws numbers from four threads at once and checks that none is lost.
 */
#include "base/sequence.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vtx {
namespace {

TEST(Sequence, IncreasesAcrossThreads) {
  int64_t first = NextSequenceNumber();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) NextSequenceNumber();
    });
  // Destroying a jthread joins it, so all 4000 draws are finished before the final one.
  threads.clear();
  EXPECT_EQ(NextSequenceNumber(), first + 4001);
}

}  // namespace
}  // namespace vtx
