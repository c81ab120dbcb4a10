#include "common/archive/byte_progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace vtx {
namespace {

// One step of a backup: a file of `size` bytes (as the walk found it) of which `reads` come
// one after the other; `retry` starts its reading again before them, as a failed try does.
struct File {
  int64_t size;
  std::vector<int64_t> reads;
  bool retry = false;
};

// The percents after each read and after each file, in order.
std::vector<double> Percents(int64_t total, const std::vector<File>& files) {
  ByteProgress progress;
  progress.Start(total);
  std::vector<double> seen;
  for (const File& file : files) {
    progress.StartFile(file.size);
    if (file.retry) {
      progress.Read(file.size / 2);
      progress.StartFile(file.size);
    }
    for (int64_t bytes : file.reads) {
      progress.Read(bytes);
      seen.push_back(progress.Percent());
    }
    progress.EndFile();
    seen.push_back(progress.Percent());
  }
  return seen;
}

TEST(ByteProgressTest, ThePercentFollowsTheBytesRead) {
  struct Case {
    const char* what;
    int64_t total;
    std::vector<File> files;
    std::vector<double> expected;
  } cases[] = {
      {"many small files",
       400,
       {{100, {100}}, {100, {100}}, {100, {100}}, {100, {100}}},
       {25, 25, 50, 50, 75, 75, 100, 100}},
      {"one large file read in blocks",
       1000,
       {{1000, {250, 250, 250, 250}}},
       {25, 50, 75, 100, 100}},
      {"a file not read at all (blind) counts when done",
       200,
       {{100, {}}, {100, {50, 50}}},
       {50, 75, 100, 100}},
      {"empty files", 100, {{0, {}}, {100, {100}}, {0, {}}}, {0, 100, 100, 100}},
      {"a file grown since the walk counts as found",
       200,
       {{100, {100, 100}}, {100, {100}}},
       {50, 50, 50, 100, 100}},
      {"a retried file never takes the percent back",
       200,
       {{200, {50, 150}, true}},
       {50, 100, 100}},
      {"nothing to read", 0, {{0, {}}, {0, {}}}, {100, 100}},
  };
  for (const Case& c : cases) EXPECT_EQ(Percents(c.total, c.files), c.expected) << c.what;
}

TEST(ByteProgressTest, TheFilePercentCoversTheWholeFile) {
  ByteProgress progress;
  progress.Start(3000);
  progress.StartFile(2000);
  EXPECT_EQ(progress.FilePercent(), 0);
  progress.Read(500);
  EXPECT_EQ(progress.FilePercent(), 25);
  progress.Read(1000);  // the next fragment goes on where the first ended
  EXPECT_EQ(progress.FilePercent(), 75);
  progress.EndFile();
  progress.StartFile(0);
  EXPECT_EQ(progress.FilePercent(), 100);
}

}  // namespace
}  // namespace vtx
