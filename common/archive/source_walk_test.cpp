// What the walk takes: regular files and folders only, on the file system of the
// folder each mask names, without following links.
#include "common/archive/source_walk.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>

#include "platform/file_io.h"
#include "platform/folder_test_support.h"
#include "platform/socket.h"

namespace vtx {
namespace {

using testing::WriteText;

// The paths the walk confirmed.
struct Walked {
  // A path confirmed twice would leave no trace in this set, so repeats are counted separately in
  // OverlappingMasksTakeEachPathOnce.
  std::set<std::string> confirmed;
};

// Confirms whatever it is asked about, so the set holds each path that passed the walk's own
// filters. The list Collect returns is dropped, and with no failure callback set, folders that
// cannot be opened or listed go by unnoticed.
Walked Walk(const std::vector<std::string>& masks) {
  SourceWalk walk;
  Walked walked;
  walk.on_confirm_file = [&](const std::string& path, bool) {
    walked.confirmed.insert(path);
    return true;
  };
  walk.Collect(masks);
  return walked;
}

// Each test gets a fresh tree. "outside" lies beside "src", not below it, so a walk of root_ can
// reach secret.txt only through a link.
class SourceWalkTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test works on half a tree.
  void SetUp() override {
    root_ = folder_ / "src";
    outside_ = folder_ / "outside";
    ASSERT_TRUE(fs::CreateFolder(root_));
    ASSERT_TRUE(fs::CreateFolder(outside_));
    ASSERT_TRUE(fs::CreateFolder(root_ + "/sub"));
    WriteText(root_ + "/a.txt", "a");
    WriteText(root_ + "/sub/b.txt", "b");
    WriteText(outside_ + "/secret.txt", "s");
  }

  bool Confirmed(const Walked& w, const std::string& relative) const {
    return w.confirmed.count(root_ + "/" + relative) > 0;
  }

  testing::TempFolder folder_;
  std::string root_;
  std::string outside_;
};

TEST_F(SourceWalkTest, FifosSocketsAndDevicesAreNeverTaken) {
  ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  Socket socket = BindLocalSocket(root_ + "/socket");
  // A device node needs the right to make one; without it the rest still counts.
  bool device = mknod((root_ + "/sub/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
  // A FIFO would hold the walk forever if it were opened; a named one too.
  Walked walked = Walk({root_ + "/*", root_ + "/fifo", root_ + "/sub/zero"});
  // These two show that the walk got past the special files and also went into sub.
  EXPECT_TRUE(Confirmed(walked, "a.txt"));
  EXPECT_TRUE(Confirmed(walked, "sub/b.txt"));
  EXPECT_FALSE(Confirmed(walked, "fifo"));
  EXPECT_FALSE(Confirmed(walked, "socket"));
  EXPECT_FALSE(Confirmed(walked, "sub/zero"));
  // The skip comes after the checks, so a failure above still counts. Without the node, the check
  // on sub/zero holds trivially.
  if (!device) GTEST_SKIP() << "no right to make a device node; FIFO and socket checked";
}

TEST_F(SourceWalkTest, LinksAreNotFollowed) {
  ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/link-to-folder").c_str()), 0);
  ASSERT_EQ(symlink((outside_ + "/secret.txt").c_str(), (root_ + "/link-to-file").c_str()), 0);
  // This link leads back to the root, so a walk that followed it would go round: sub/loop/sub/loop
  // and so on.
  ASSERT_EQ(symlink(root_.c_str(), (root_ + "/sub/loop").c_str()), 0);
  Walked walked = Walk({root_ + "/*"});
  EXPECT_TRUE(Confirmed(walked, "sub/b.txt"));
  // The walk builds paths from the names it meets, so a followed link would show up as
  // link-to-folder/secret.txt. Searching for parts of the path catches both the link itself and
  // anything reached through it.
  for (const auto& path : walked.confirmed) {
    EXPECT_EQ(path.find("secret"), std::string::npos) << path;
    EXPECT_EQ(path.find("link-to"), std::string::npos) << path;
    EXPECT_EQ(path.find("loop"), std::string::npos) << path;
  }
  // A folder named through a link in the mask itself is walked: the administrator named it.
  Walked named = Walk({root_ + "/link-to-folder/*"});
  // The path keeps the link's name as the mask gave it and is not resolved to the folder under
  // outside_.
  EXPECT_EQ(named.confirmed.count(root_ + "/link-to-folder/secret.txt"), 1u);
}

TEST_F(SourceWalkTest, OverlappingMasksTakeEachPathOnce) {
  SourceWalk walk;
  int confirmations = 0;
  // Counts calls instead of gathering paths, since a set would hide a second question about the
  // same path.
  walk.on_confirm_file = [&](const std::string&, bool) {
    ++confirmations;
    return true;
  };
  auto sources = walk.Collect({root_ + "/*", root_ + "/sub/*", root_ + "/a.txt"});
  // The first mask already finds all three. The second meets sub/b.txt again and the third a.txt,
  // but the walk drops a path it has seen before it asks the callback.
  EXPECT_EQ(confirmations, 3);  // a.txt, sub, sub/b.txt
  EXPECT_EQ(sources.size(), 3u);
}

TEST_F(SourceWalkTest, OtherFileSystemsAreEnteredOnlyWhenNamed) {
  std::string mount_point = root_ + "/mounted";
  ASSERT_TRUE(fs::CreateFolder(mount_point));
  if (mount("vtx-test", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no right to mount a file system here";
  // Written after the mount, so the file lies on the tmpfs and not in the folder that the mount
  // covers.
  WriteText(mount_point + "/inside.txt", "i");
  Walked from_above = Walk({root_ + "/*"});
  Walked named = Walk({mount_point + "/*"});
  Walked named_folder = Walk({mount_point});
  // Unmounted before the checks, as the three walks have already gathered their paths and the
  // mount should not outlast them. MNT_DETACH takes it out of the tree even if something still
  // uses it.
  umount2(mount_point.c_str(), MNT_DETACH);
  EXPECT_TRUE(Confirmed(from_above, "mounted"));  // the mount point itself is a folder here
  EXPECT_FALSE(Confirmed(from_above, "mounted/inside.txt"));
  EXPECT_TRUE(Confirmed(from_above, "sub/b.txt"));
  EXPECT_TRUE(Confirmed(named, "mounted/inside.txt"));
  // A mask without a wildcard takes the device from the status of the named folder itself. For a
  // mount point that is the mounted file system, so its content counts as being on the same
  // device.
  EXPECT_TRUE(Confirmed(named_folder, "mounted/inside.txt"));
}

// What a walk of one prepared tree should give: the paths taken and the folders reported,
// relative to the tree's root.
struct TreeCase {
  std::string name;
  std::function<void(const std::string& root)> prepare;
  std::set<std::string> taken;
  std::map<std::string, int> failures;  // folder, its error
  // Runs inside the confirm callback, after the parent was listed and before the folder is opened,
  // so a case can change the tree between these two steps. Empty when a case needs no such change.
  std::function<void(const std::string& root, const std::string& path)> on_confirm;
};

// Gives a relative path of that many folders, all called "p": Nested(3) is "p/p/p" and Nested(0)
// is empty.
std::string Nested(int depth) {
  std::string path;
  for (int i = 0; i < depth; ++i) path += (i ? "/" : "") + std::string("p");
  return path;
}

std::vector<TreeCase> TreeCases() {
  // 140 levels go past kHeldFolderDepth (128), so the walk first opens subfolders through the held
  // parent and further down by path. A lower number here must stay above that constant, or the
  // second way goes untested.
  const std::string deep = Nested(140);
  std::set<std::string> deep_taken;
  // Each folder on the way down is taken too, so 140 folders and one file make 141 paths.
  for (int i = 1; i <= 140; ++i) deep_taken.insert(Nested(i));
  deep_taken.insert(deep + "/dno.txt");
  return {
      {"nested folders",
       [](const std::string& r) {
         ASSERT_TRUE(fs::ForceFolders(r + "/a/b/c"));
         WriteText(r + "/a/b/c/d.txt", "d");
         WriteText(r + "/a/e.txt", "e");
       },
       {"a", "a/b", "a/b/c", "a/b/c/d.txt", "a/e.txt"},
       {},
       {}},
      {"a link to a folder is not followed",
       [](const std::string& r) {
         ASSERT_TRUE(fs::CreateFolder(r + "/real"));
         WriteText(r + "/real/x.txt", "x");
         ASSERT_EQ(symlink((r + "/real").c_str(), (r + "/link").c_str()), 0);
       },
       {"real", "real/x.txt"},
       {},
       {}},
      {"a FIFO is skipped",
       [](const std::string& r) {
         ASSERT_EQ(mkfifo((r + "/kolejka").c_str(), 0644), 0);
         WriteText(r + "/plik.txt", "p");
       },
       {"plik.txt"},
       {},
       {}},
      {"a folder removed during the walk is reported",
       [](const std::string& r) {
         ASSERT_TRUE(fs::ForceFolders(r + "/a"));
         ASSERT_TRUE(fs::ForceFolders(r + "/b"));
         WriteText(r + "/a/f.txt", "f");
       },
       {"a", "a/f.txt", "b"},
       {{"b", ENOENT}},
       [](const std::string& r, const std::string& path) {
         // The folder is confirmed first and opened afterwards, so "b" ends up both among the
         // taken paths and among the failures, with ENOENT.
         if (path == r + "/b") fs::RemoveFolder(path);
       }},
      {"Polish letters",
       [](const std::string& r) {
         ASSERT_TRUE(fs::CreateFolder(r + "/zażółć gęślą jaźń"));
         WriteText(r + "/zażółć gęślą jaźń/źdźbło.txt", "z");
       },
       {"zażółć gęślą jaźń", "zażółć gęślą jaźń/źdźbło.txt"},
       {},
       {}},
      {"bytes that are not UTF-8",
       [](const std::string& r) {
         ASSERT_TRUE(fs::CreateFolder(r + "/x\xff"));
         // The bytes 0xFF and 0xFE never occur in UTF-8, so this fails if any step converts names.
         // A hex escape runs on through hex digits; here "/", "\" and "." end it.
         WriteText(r + "/x\xff/\xfe\xfd.bin", "b");
       },
       {"x\xff", "x\xff/\xfe\xfd.bin"},
       {},
       {}},
      {"a tree deeper than the folders kept open",
       [deep](const std::string& r) {
         ASSERT_TRUE(fs::ForceFolders(r + "/" + deep));
         WriteText(r + "/" + deep + "/dno.txt", "d");
       },
       deep_taken,
       {},
       {}},
  };
}

TEST(SourceWalkTree, TakesWhatEachTreeHolds) {
  for (const TreeCase& c : TreeCases()) {
    SCOPED_TRACE(c.name);
    testing::TempFolder folder;
    const std::string root = folder / "drzewo";
    ASSERT_TRUE(fs::CreateFolder(root));
    c.prepare(root);
    SourceWalk walk;
    std::set<std::string> taken;
    std::map<std::string, int> failures;
    walk.on_confirm_file = [&](const std::string& path, bool) {
      if (c.on_confirm) c.on_confirm(root, path);
      return true;
    };
    walk.on_folder_failure = [&](FileFailure& f) {
      // Cuts off the root and the slash after it, so the path must lie below the root.
      failures[f.file_name.substr(root.size() + 1)] = f.system_error;
    };
    for (const auto& source : walk.Collect({root + "/*"}))
      taken.insert(source.path.substr(root.size() + 1));
    // Whole sets are compared, so a path too many fails the case just as a missing one does.
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(failures, c.failures);
  }
}

// /dev holds device nodes and, on most systems, other file systems mounted below it (shared
// memory, terminals): a walk of it takes none of them.
TEST(SourceWalkSystem, DevHoldsNothingToTake) {
  auto dev = fs::Status("/dev", true);
  if (!dev) GTEST_SKIP() << "no /dev";
  std::vector<std::string> mounted_below;
  // Gathers the mount points directly below /dev. The slash at the end lets the mount point itself
  // be taken, as the walk keeps it as a folder, while whatever lies under it must not be.
  for (const auto& entry : fs::ListFolder("/dev"))
    if (entry.status.is_folder && !entry.status.is_symlink && entry.status.device != dev->device)
      mounted_below.push_back("/dev/" + entry.name + "/");
  Walked walked = Walk({"/dev/*"});
  for (const auto& path : walked.confirmed) {
    auto status = fs::Status(path);
    if (!status) continue;  // gone meanwhile
    EXPECT_TRUE(status->is_folder || status->is_regular) << path;
    // rfind with position 0 looks only at the start of the path, so a result of 0 would mean that
    // the path lies below that mount.
    for (const auto& below : mounted_below) EXPECT_NE(path.rfind(below, 0), 0u) << path;
  }
}

}  // namespace
}  // namespace vtx
