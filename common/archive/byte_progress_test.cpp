#include "common/archive/byte_progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace vtx {
namespace {

// One file of a backup: its size as the walk found it, the blocks read of it and how many of
// them the writer has written out by the time the file is done (the rest go out with the
// next file, or at the end). `retry` reads and writes half of it once before, as a try that
// failed does.
struct File {
  int64_t size;
  std::vector<int64_t> blocks;
  size_t written_by_its_end;
  bool retry = false;
};

// The percent after each written block and at each file's end, in order; the blocks still
// queued at the end are written before the finish.
std::vector<double> Percents(int64_t total, const std::vector<File>& files) {
  ByteProgress progress;
  progress.Start(total);
  std::vector<double> seen;
  std::vector<int64_t> queued;
  auto write = [&](size_t count) {
    for (size_t i = 0; i < count && !queued.empty(); ++i) {
      progress.Written(queued.front());
      queued.erase(queued.begin());
      seen.push_back(progress.Percent());
    }
  };
  for (const File& file : files) {
    progress.StartFile("plik", file.size);
    if (file.retry) {
      progress.Read(file.size / 2);
      progress.Written(file.size / 2);
      seen.push_back(progress.Percent());
      progress.RetryFile();
    }
    for (int64_t bytes : file.blocks) {
      progress.Read(bytes);
      queued.push_back(bytes);
    }
    write(queued.size() - (file.blocks.size() - file.written_by_its_end));
    progress.EndFile();
    seen.push_back(progress.Percent());
  }
  write(queued.size());
  progress.Finish();
  seen.push_back(progress.Percent());
  return seen;
}

TEST(ByteProgressTest, ThePercentFollowsTheBytesWrittenOut) {
  struct Case {
    const char* what;
    int64_t total;
    std::vector<File> files;
    std::vector<double> expected;
  } cases[] = {
      {"many small files",
       400,
       {{100, {100}, 1}, {100, {100}, 1}, {100, {100}, 1}, {100, {100}, 1}},
       {25, 25, 50, 50, 75, 75, 100, 100, 100}},
      {"one large file, written as it is read",
       1000,
       {{1000, {250, 250, 250, 250}, 4}},
       {25, 50, 75, 100, 100, 100}},
      {"one large file read far ahead of the writing",
       1000,
       {{1000, {250, 250, 250, 250}, 1}},
       {25, 25, 50, 75, 100, 100}},
      {"a file not read at all (blind) counts when done",
       200,
       {{100, {}, 0}, {100, {50, 50}, 2}},
       {50, 75, 100, 100, 100}},
      {"empty files", 100, {{0, {}, 0}, {100, {100}, 1}, {0, {}, 0}}, {0, 100, 100, 100, 100}},
      {"a file grown since the walk counts no more than the whole",
       100,
       {{100, {100, 100}, 2}},
       {100, 100, 100, 100}},
      {"a retried file never takes the percent back",
       400,
       {{200, {100, 100}, 2, true}},
       {25, 50, 75, 75, 100}},
      {"nothing to read", 0, {{0, {}, 0}, {0, {}, 0}}, {100, 100, 100}},
  };
  for (const Case& c : cases) EXPECT_EQ(Percents(c.total, c.files), c.expected) << c.what;
}

// The second bar follows the file whose bytes go out, not the one read ahead of it.
TEST(ByteProgressTest, TheFileInHandIsTheOneBeingWrittenOut) {
  ByteProgress progress;
  EXPECT_FALSE(progress.FileInHand().has_value());
  progress.Start(3000);
  progress.StartFile("/a.bin", 2000);
  progress.Read(1000);
  progress.Read(1000);  // the next fragment goes on where the first ended
  progress.EndFile();
  progress.StartFile("/b.bin", 1000);
  progress.Read(1000);
  progress.Written(500);
  ASSERT_TRUE(progress.FileInHand().has_value());
  EXPECT_EQ(progress.FileInHand()->name, "/a.bin");
  EXPECT_EQ(progress.FileInHand()->percent, 25);
  progress.Written(2000);
  ASSERT_TRUE(progress.FileInHand().has_value());
  EXPECT_EQ(progress.FileInHand()->name, "/b.bin");
  EXPECT_EQ(progress.FileInHand()->percent, 50);
  progress.Written(500);
  progress.EndFile();
  EXPECT_FALSE(progress.FileInHand().has_value());
  EXPECT_EQ(progress.Percent(), 100);
}

}  // namespace
}  // namespace vtx
