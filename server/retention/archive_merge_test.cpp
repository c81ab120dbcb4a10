#include "server/retention/archive_merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "common/archive/archive_store.h"
#include "platform/folder_test_support.h"
#include "server/retention/retention_test_support.h"

namespace vtx {
namespace {

using testing::Contents;
using testing::WriteBackup;

class ArchiveMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteBackup(older_, {{"a", "stare a"}, {"b", "stare b"}});
    WriteBackup(newer_, {{"a", "", true}, {"b", "nowe b"}, {"c", "nowe c"}});
  }
  testing::TempFolder temp_;
  std::string older_ = temp_ / "(Z)20261201vtx100000000.zip";
  std::string newer_ = temp_ / "(Z)20261202vtx100000000.zip";
};

TEST_F(ArchiveMergeTest, OlderArchiveGetsTheNewerStateAndTheNewerOneStays) {
  fs::SetMode(older_, 0600);
  EXPECT_EQ(MergeArchives(newer_, older_, {}), 2);
  EXPECT_EQ(Contents(older_), (std::map<std::string, std::string>{
                                  {"a", "stare a"}, {"b", "nowe b"}, {"c", "nowe c"}}));
  EXPECT_TRUE(HasArchiveMark(older_, amConsolidated));
  EXPECT_EQ(fs::Status(older_)->mode & 07777, 0600u);
  EXPECT_TRUE(fs::FileExists(newer_));
}

TEST_F(ArchiveMergeTest, PhasesComeInOrderWithTheMergedArchiveInPlaceOnlyAfterTheRename) {
  std::vector<MergePhase> phases;
  const std::string before = *fs::ReadSmallFile(older_);
  MergeArchives(newer_, older_, {.at_phase = [&](MergePhase phase, const std::string& target) {
                  EXPECT_EQ(target, older_);
                  const bool replaced = *fs::ReadSmallFile(older_) != before;
                  EXPECT_EQ(replaced, phase != MergePhase::kBeforeRename);
                  EXPECT_EQ(fs::FileExists(older_ + kMergeSuffix),
                            phase == MergePhase::kBeforeRename);
                  phases.push_back(phase);
                }});
  EXPECT_THAT(phases, ::testing::ElementsAre(MergePhase::kBeforeRename, MergePhase::kAfterRename,
                                             MergePhase::kBeforeDelete));
}

TEST_F(ArchiveMergeTest, StoppedMergeLeavesBothArchivesAsTheyWereAndNoTemporary) {
  const std::string older_bytes = *fs::ReadSmallFile(older_);
  int calls = 0;
  EXPECT_THROW(MergeArchives(newer_, older_,
                             {.check_cancel =
                                  [&] {
                                    if (++calls == 3) throw EVTXExceptionBreak();
                                  }}),
               EVTXExceptionBreak);
  EXPECT_EQ(*fs::ReadSmallFile(older_), older_bytes);
  EXPECT_FALSE(fs::FileExists(older_ + kMergeSuffix));
}

TEST_F(ArchiveMergeTest, LeftoversAreOnlyTheMergeTemporaries) {
  fs::ReplaceFileContents(older_ + kMergeSuffix, "pół archiwum");
  fs::ReplaceFileContents(temp_ / "notatka.txt", "zostaje");
  EXPECT_THAT(RemoveMergeLeftovers(temp_.Path()), ::testing::ElementsAre(older_ + kMergeSuffix));
  EXPECT_TRUE(fs::FileExists(temp_ / "notatka.txt"));
  EXPECT_TRUE(fs::FileExists(older_));
}

}  // namespace
}  // namespace vtx
