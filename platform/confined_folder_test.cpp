#include "platform/confined_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/folder_test_support.h"

namespace vtx::fs {
namespace {

using vtx::testing::FileText;
using vtx::testing::TempFolder;
using vtx::testing::WriteText;

constexpr int64_t kTime = 1'700'000'000'000'000'000;

struct FolderCase {
  const char* what;
  std::vector<std::string> steps;
  int error;  // 0: made
};

// Folders are made below the confined one, never through a link or over a file, also when
// the step is new or was made by the same handle a moment ago.
TEST(ConfinedFolderMake, FoldersAreMadeOnlyWhereNothingButAFolderIs) {
  TempFolder dir;
  ASSERT_EQ(::symlink(dir.Path().c_str(), (dir / "link").c_str()), 0);
  WriteText(dir / "file", "x");
  ConfinedFolder folder = ConfinedFolder::Open(dir.Path());
  const std::vector<FolderCase> cases = {
      {"new", {"a", "b", "c"}, 0},
      {"below a folder made just now", {"a", "b", "c", "d"}, 0},
      {"there already", {"a", "b"}, 0},
      {"a link as the last step", {"link"}, ENOTDIR},
      {"a link on the way", {"link", "x"}, ENOTDIR},
      {"a file as the last step", {"file"}, ENOTDIR},
      {"a file on the way", {"file", "x"}, ENOTDIR},
  };
  for (const FolderCase& c : cases) {
    errno = 0;
    const bool made = folder.MakeFolders(c.steps);
    EXPECT_EQ(made ? 0 : errno, c.error) << c.what;
  }
  EXPECT_TRUE(Status(dir / "a/b/c/d")->is_folder);
  EXPECT_FALSE(Status(dir / "x"));
}

// A folder's time is set on the folder itself, and a link put in its place keeps the time of
// what it leads to.
TEST(ConfinedFolderTime, TheTimeIsSetOnTheFolderAndNeverThroughALink) {
  TempFolder dir;
  ConfinedFolder folder = ConfinedFolder::Open(dir.Path());
  ASSERT_TRUE(folder.MakeFolders({"a", "b"}));
  ASSERT_TRUE(folder.MakeFolders({"elsewhere"}));
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "a/link").c_str()), 0);
  const int64_t before = Status(dir / "elsewhere")->mtime_ns;

  EXPECT_TRUE(folder.SetFolderTime({"a", "b"}, kTime));
  folder.SetFolderTime({"a", "link"}, kTime);

  EXPECT_EQ(Status(dir / "a/b")->mtime_ns, kTime);
  EXPECT_EQ(Status(dir / "elsewhere")->mtime_ns, before);
}

// Mode and time given ahead of the commit stay; bytes written after that are committed with
// the time given again by the batch, as if nothing had been given ahead.
TEST(StagedFilePrepare, ACommitKeepsWhatWasGivenAheadUnlessMoreWasWritten) {
  TempFolder dir;
  ConfinedFolder folder = ConfinedFolder::Open(dir.Path());
  StagedFile ahead;
  StagedFile grown;
  ASSERT_TRUE(folder.Stage({"d", "ahead"}, ahead));
  ASSERT_TRUE(folder.Stage({"d", "grown"}, grown));
  const std::string bytes = "treść";
  const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(ahead.Write(span));
  ASSERT_TRUE(grown.Write(span));
  ASSERT_TRUE(ahead.Prepare(0640, kTime));
  ASSERT_TRUE(grown.Prepare(0640, kTime));
  ASSERT_TRUE(grown.Write(span));

  CommitBatch batch;
  batch.Add(std::move(ahead), 0600, -1, "d/ahead");
  batch.Add(std::move(grown), 0600, kTime + 1, "d/grown");
  EXPECT_TRUE(batch.Commit().empty());

  EXPECT_EQ(FileText(dir / "d/ahead"), bytes);
  EXPECT_EQ(Status(dir / "d/ahead")->mode & 07777, 0640u);
  EXPECT_EQ(Status(dir / "d/ahead")->mtime_ns, kTime);
  EXPECT_EQ(FileText(dir / "d/grown"), bytes + bytes);
  EXPECT_EQ(Status(dir / "d/grown")->mode & 07777, 0600u);
  EXPECT_EQ(Status(dir / "d/grown")->mtime_ns, kTime + 1);
}

}  // namespace
}  // namespace vtx::fs
