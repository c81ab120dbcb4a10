// Folders opened through their parents: a link is never taken for a folder, and a listing
// gives each entry's own state.
#include "platform/directory_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/errors.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

using testing::WriteText;

// A set drops order and repeats, so comparing two of them tells only which names turned up.
std::set<std::string> Names(const std::vector<fs::FolderEntry>& entries) {
  std::set<std::string> names;
  for (const auto& e : entries) names.insert(e.name);
  return names;
}

class OpenFolderTest : public ::testing::Test {
 protected:
  // Lays out one entry of each kind: a real folder holding a five-byte file, a link to that folder
  // and a FIFO, which is neither a file nor a folder.
  void SetUp() override {
    root_ = folder_ / "korzeń";
    ASSERT_TRUE(fs::ForceFolders(root_ + "/podfolder"));
    WriteText(root_ + "/podfolder/plik.txt", "12345");
    ASSERT_EQ(symlink((root_ + "/podfolder").c_str(), (root_ + "/dowiązanie").c_str()), 0);
    ASSERT_EQ(mkfifo((root_ + "/kolejka").c_str(), 0644), 0);
  }

  testing::TempFolder folder_;
  std::string root_;
};

TEST_F(OpenFolderTest, ListingGivesEachEntrysOwnStateSortedByName) {
  const fs::OpenFolder root = fs::OpenFolder::Open(root_, false);
  const auto entries = root.List(root_);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "dowiązanie");
  EXPECT_TRUE(entries[0].status.is_symlink);
  EXPECT_EQ(entries[1].name, "kolejka");
  EXPECT_FALSE(entries[1].status.is_regular || entries[1].status.is_folder);
  EXPECT_EQ(entries[2].name, "podfolder");
  EXPECT_TRUE(entries[2].status.is_folder);
  const auto child = root.OpenChild("podfolder", root_ + "/podfolder").List(root_ + "/podfolder");
  ASSERT_EQ(child.size(), 1u);
  EXPECT_EQ(child[0].status.size, 5);
  // The state taken relative to the folder must agree to the nanosecond with the one looked up by
  // full path.
  EXPECT_EQ(child[0].status.mtime_ns, fs::Status(root_ + "/podfolder/plik.txt")->mtime_ns);
  // A second listing starts again from the first entry.
  EXPECT_EQ(Names(root.List(root_)), Names(entries));
}

TEST_F(OpenFolderTest, ALinkIsNeverOpenedAsAFolder) {
  const fs::OpenFolder root = fs::OpenFolder::Open(root_, false);
  try {
    root.OpenChild("dowiązanie", root_ + "/dowiązanie");
    FAIL() << "a link was opened as a folder";
  } catch (const EOSError& e) {
    // The link is refused by O_NOFOLLOW and O_DIRECTORY together, and either may decide the error
    // number, so both are accepted.
    EXPECT_TRUE(e.Error() == ELOOP || e.Error() == ENOTDIR) << e.Error();
    EXPECT_NE(std::string(e.what()).find(root_ + "/dowiązanie"), std::string::npos) << e.what();
  }
  EXPECT_THROW(fs::OpenFolder::Open(root_ + "/dowiązanie", false), EOSError);
  // Finding "plik.txt" shows that the link's target was listed; the root itself would give three
  // names. The path given to List is not the link's, which is harmless as it is used only in
  // errors.
  EXPECT_EQ(Names(fs::OpenFolder::Open(root_ + "/dowiązanie", true).List(root_)),
            std::set<std::string>{"plik.txt"});
}

}  // namespace
}  // namespace vtx
