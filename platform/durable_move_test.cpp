#include "platform/durable_move.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stop_token>

#include "platform/folder_test_support.h"

namespace vtx::fs {
namespace {

using testing::FileText;
using testing::TempFolder;
using testing::WriteText;

// A rename and a copy between file systems must give the same result.
class DurableMoveTest : public ::testing::TestWithParam<bool> {
 protected:
  DurableMoveHooks Hooks() const { return {.always_copy = GetParam()}; }
  TempFolder folder_;
};

TEST_P(DurableMoveTest, TheFileArrivesWholeWithItsTimeAndLeavesItsOldPlace) {
  const std::string from = folder_ / "a.zip", to = folder_ / "b.zip";
  const std::string bytes(3 * (1 << 20) + 17, 'x');
  WriteText(from, bytes);
  ASSERT_TRUE(SetModificationTime(from, 1'600'000'000'123'456'789));
  ASSERT_EQ(MoveFileDurably(from, to, Hooks()), MoveOutcome::kMoved);
  EXPECT_FALSE(FileExists(from));
  EXPECT_EQ(FileText(to), bytes);
  EXPECT_EQ(Status(to)->mtime_ns, 1'600'000'000'123'456'789);
  EXPECT_FALSE(FileExists(MoveTemporaryName(to)));
}

TEST_P(DurableMoveTest, AnExistingTargetIsNeverReplaced) {
  const std::string from = folder_ / "a.zip", to = folder_ / "b.zip";
  WriteText(from, "nowe");
  WriteText(to, "stare");
  errno = 0;
  EXPECT_EQ(MoveFileDurably(from, to, Hooks()), MoveOutcome::kFailed);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(FileText(from), "nowe");
  EXPECT_EQ(FileText(to), "stare");
}

INSTANTIATE_TEST_SUITE_P(RenameAndCopy, DurableMoveTest, ::testing::Bool());

TEST(DurableMoveCopy, AStopDuringTheCopyLeavesTheSourceAloneAndNoTarget) {
  TempFolder folder;
  const std::string from = folder / "a.zip", to = folder / "b.zip";
  const std::string bytes(4 * (1 << 20), 'y');
  WriteText(from, bytes);
  std::stop_source stop;
  DurableMoveHooks hooks{.stop = stop.get_token(),
                         .copied =
                             [&](int64_t done, int64_t) {
                               if (done >= (1 << 20)) stop.request_stop();
                             },
                         .always_copy = true};
  EXPECT_EQ(MoveFileDurably(from, to, hooks), MoveOutcome::kStopped);
  EXPECT_EQ(FileText(from), bytes);
  EXPECT_FALSE(FileExists(to));
  EXPECT_FALSE(FileExists(MoveTemporaryName(to)));
}

TEST(DurableMoveCopy, ACopyCutShortEarlierDoesNotStopTheNextOne) {
  TempFolder folder;
  const std::string from = folder / "a.zip", to = folder / "b.zip";
  WriteText(from, "całość");
  WriteText(MoveTemporaryName(to), "poł");
  ASSERT_EQ(MoveFileDurably(from, to, {.always_copy = true}), MoveOutcome::kMoved);
  EXPECT_EQ(FileText(to), "całość");
  EXPECT_FALSE(FileExists(MoveTemporaryName(to)));
}

}  // namespace
}  // namespace vtx::fs
