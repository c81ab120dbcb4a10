#include "server/restore/chain_restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/date_time.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"
#include "server/restore/restore_test_support.h"

namespace vtx {
namespace {

using vtx::testing::Item;
using vtx::testing::kDay1;
using vtx::testing::kDay2;
using vtx::testing::TempFolder;
using vtx::testing::WriteZip;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Content(int i) {
  return "plik " + std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 100, 'x');
}

// Many files in several folders are put in place in batches; a file whose place is taken by a
// folder fails alone, counted as failed and not as restored, and nothing temporary stays.
TEST(RestoreInBatches, EveryFileIsPlacedAndAFailedOneIsCountedAsFailed) {
  constexpr int kFiles = 700;  // more than five batches
  TempFolder dir;
  std::vector<Item> items;
  for (int i = 0; i < kFiles; ++i)
    items.push_back({"d" + std::to_string(i % 9) + "/f" + std::to_string(i), Content(i), kDay1});
  const std::string zip = dir / "(ZAD)20261201vtx120000000.zip";
  WriteZip(zip, items);
  const std::string target = dir / "cel";
  // An older version of one file with its own mode, and a folder where another file goes.
  fs::ForceFolders(target + "/d1");
  std::ofstream(target + "/d1/f10") << "stara";
  ASSERT_EQ(::chmod((target + "/d1/f10").c_str(), 0600), 0);
  fs::ForceFolders(target + "/d2/f20/zajęte");

  RestoreRequest request;
  request.chain = {{zip, "ZAD", 0}};
  request.base_folder = target;
  RestoreResult result = RunRestore(request, RestoreEvents{});

  EXPECT_EQ(result.restored, kFiles - 1);
  ASSERT_EQ(result.failed.size(), 1u);
  EXPECT_EQ(result.failed[0].rfind("d2/f20: ", 0), 0u) << result.failed[0];
  for (int i = 0; i < kFiles; ++i) {
    if (i == 20) continue;
    std::string path = target + "/d" + std::to_string(i % 9) + "/f" + std::to_string(i);
    ASSERT_EQ(ReadFile(path), Content(i)) << path;
  }
  EXPECT_EQ(fs::Status(target + "/d1/f10")->mode & 07777, 0600u);
  for (int d = 0; d < 9; ++d)
    for (const auto& e : fs::ListFolder(target + "/d" + std::to_string(d), ".*"))
      ADD_FAILURE() << "left behind: " << e.name;
}

// What a restore leaves in a folder: each file's bytes, mode and time, each folder's time.
struct Node {
  std::string bytes;
  mode_t mode = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

void Walk(const std::string& root, const std::string& relative, Tree& tree) {
  for (const fs::FolderEntry& e : fs::ListFolder(relative.empty() ? root : root + "/" + relative)) {
    std::string name = relative.empty() ? e.name : relative + "/" + e.name;
    if (e.status.is_folder) {
      tree[name + "/"] = {"", 0, e.status.mtime_ns};
      Walk(root, name, tree);
    } else {
      tree[name] = {ReadFile(root + "/" + name), e.status.mode & 07777, e.status.mtime_ns};
    }
  }
}

Tree TreeOf(const std::string& root) {
  Tree tree;
  Walk(root, "", tree);
  return tree;
}

int64_t Ns(uint32_t dos_time) {
  return DosTimeToUnix(dos_time) * 1'000'000'000;
}

std::string Piece(int file, int n, const std::string& day) {
  return "kawałek " + std::to_string(file) + "/" + std::to_string(n) + " " + day +
         std::string(static_cast<size_t>(n * 300), 'p');
}

// A full archive and a newer one that gives a third of the files and the middle pieces of the
// fragmented files, the rest as blind entries: the chain's tree, built on any number of threads.
class RestoreOnThreads : public ::testing::TestWithParam<unsigned> {
 protected:
  static constexpr int kFiles = 400;
  static constexpr int kFolders = 13;
  static constexpr int kFragmented = 10;

  void SetUp() override {
    std::vector<Item> full;
    std::vector<Item> newer;
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = "d" + std::to_string(d) + "/";
      full.push_back({folder, "", kDay1});
      newer.push_back({folder, "", kDay1});
      expected_[folder] = {"", 0, Ns(kDay1)};
    }
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "d" + std::to_string(i % kFolders) + "/f" + std::to_string(i);
      const bool changed = i % 3 == 0;
      full.push_back({name, Content(i), kDay1});
      newer.push_back(changed ? Item{name, Content(i) + " nowa", kDay2} : Item{name, "", 0, true});
      expected_[name] = {changed ? Content(i) + " nowa" : Content(i), 0644,
                         Ns(changed ? kDay2 : kDay1)};
    }
    for (int k = 0; k < kFragmented; ++k) {
      const std::string file = "d" + std::to_string(k) + "/duzy" + std::to_string(k);
      for (int n = 1; n <= 3; ++n) {
        const std::string piece = file + "/0000000" + std::to_string(n);
        full.push_back({piece, Piece(k, n, "stary"), kDay1, false, n});
        newer.push_back(n == 2 ? Item{piece, Piece(k, n, "nowy"), kDay2, false, n}
                               : Item{piece, "", 0, true, n});
      }
      expected_[file] = {Piece(k, 1, "stary") + Piece(k, 2, "nowy") + Piece(k, 3, "stary"), 0644,
                         Ns(kDay2)};
    }
    WriteZip(full_, full);
    WriteZip(newer_, newer);
  }

  TempFolder dir_;
  std::string full_ = dir_ / "(ZAD)20261201vtx120000000.zip";
  std::string newer_ = dir_ / "(ZAD)20261202vtx120000000.zip";
  Tree expected_;
};

TEST_P(RestoreOnThreads, TheTreeIsTheChainsWithEveryFileJoinedAndTimed) {
  RestoreRequest request;
  request.chain = {{newer_, "ZAD", 0}, {full_, "ZAD", 0}};
  request.base_folder = dir_ / "cel";
  request.threads = GetParam();
  RestoreResult result = RunRestore(request, RestoreEvents{});

  EXPECT_TRUE(result.Complete());
  EXPECT_EQ(result.restored, kFiles + kFragmented);
  EXPECT_EQ(TreeOf(request.base_folder), expected_);
}

INSTANTIATE_TEST_SUITE_P(OneOrMany, RestoreOnThreads, ::testing::Values(1u, 2u, 4u));

std::string Stored(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "tresc-%03d-", i);
  return text + std::string(static_cast<size_t>(i % 5) * 50, 'z');
}

// Damaged entries among many on several threads: each is reported in the archive's order (a
// damaged piece also leaves its file missing), and every other file is restored.
TEST(RestoreOnThreadsWithDamage, DamagedEntriesAreReportedInTurnAndTheRestIsRestored) {
  constexpr int kFiles = 200;
  TempFolder dir;
  std::vector<Item> items;
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "d/f%03d", i);
    items.push_back({name, Stored(i), kDay1});
  }
  items.push_back({"d/duzy/00000001", "kawalek-1", kDay1, false, 1});
  items.push_back({"d/duzy/00000002", "kawalek-2", kDay1, false, 2});
  const std::string zip = dir / "(ZAD)20261201vtx120000000.zip";
  ZipWriterOptions stored;
  stored.level = 0;  // the content lies in the archive as it is, to be damaged
  WriteZip(zip, items,
           {{"tresc-017-", "TRESC-017-"}, {"tresc-123-", "TRESC-123-"}, {"kawalek-2", "KAWALEK-2"}},
           stored);

  RestoreRequest request;
  request.chain = {{zip, "ZAD", 0}};
  request.base_folder = dir / "cel";
  request.threads = 4;
  RestoreResult result = RunRestore(request, RestoreEvents{});

  ASSERT_EQ(result.failed.size(), 3u);
  EXPECT_EQ(result.failed[0].rfind("d/f017: ", 0), 0u) << result.failed[0];
  EXPECT_EQ(result.failed[1].rfind("d/f123: ", 0), 0u) << result.failed[1];
  EXPECT_EQ(result.failed[2].rfind("d/duzy/00000002: ", 0), 0u) << result.failed[2];
  EXPECT_EQ(result.missing, std::vector<std::string>{"d/duzy"});
  EXPECT_EQ(result.restored, kFiles - 2);
  Tree tree = TreeOf(request.base_folder);
  EXPECT_EQ(tree.size(), static_cast<size_t>(kFiles - 2) + 1);  // and the folder
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "d/f%03d", i);
    if (i == 17 || i == 123) continue;
    EXPECT_EQ(tree[name].bytes, Stored(i)) << name;
  }
}

// Encrypted entries on several threads: the password that opens them is found in turn (the
// wrong one first), and existing files are kept when asked to.
TEST(RestoreOnThreadsEncrypted, EachEntryOpensWithItsPasswordAndExistingFilesAreKept) {
  constexpr int kFiles = 60;
  TempFolder dir;
  std::vector<Item> items;
  for (int i = 0; i < kFiles; ++i) items.push_back({"d/f" + std::to_string(i), Content(i), kDay1});
  const std::string zip = dir / "(ZAD)20261201vtx120000000.zip";
  ZipWriterOptions secret;
  secret.crypto_method = 1;
  secret.password = "tajne";
  WriteZip(zip, items, {}, secret);
  const std::string target = dir / "cel";
  fs::ForceFolders(target + "/d");
  std::ofstream(target + "/d/f7") << "stara";

  RestoreRequest request;
  request.chain = {{zip, "ZAD", 0}};
  request.base_folder = target;
  request.passwords = {"zle", "tajne"};
  request.overwrite = false;
  request.threads = 4;
  RestoreResult result = RunRestore(request, RestoreEvents{});

  EXPECT_TRUE(result.Complete()) << (result.failed.empty() ? "" : result.failed[0]);
  EXPECT_EQ(result.restored, kFiles - 1);
  EXPECT_EQ(result.kept, 1);
  for (int i = 0; i < kFiles; ++i) {
    std::string path = target + "/d/f" + std::to_string(i);
    EXPECT_EQ(ReadFile(path), i == 7 ? "stara" : Content(i)) << path;
  }
}

// A restore cancelled while the threads still extract: what they had begun is dropped without
// a trace, and what was counted as restored is in place.
TEST(RestoreOnThreadsCancelled, NothingBegunStaysBehindAndTheRestoredFilesAreThere) {
  constexpr int kFiles = 300;
  TempFolder dir;
  std::vector<Item> items;
  for (int i = 0; i < kFiles; ++i) items.push_back({"d/f" + std::to_string(i), Content(i), kDay1});
  const std::string zip = dir / "(ZAD)20261201vtx120000000.zip";
  WriteZip(zip, items);
  RestoreRequest request;
  request.chain = {{zip, "ZAD", 0}};
  request.base_folder = dir / "cel";
  request.threads = 4;
  int asked = 0;
  RestoreEvents events;
  events.cancelled = [&] { return ++asked > 150; };
  RestoreResult result = RunRestore(request, events);

  EXPECT_TRUE(result.cancelled);
  Tree tree = TreeOf(request.base_folder);
  EXPECT_EQ(static_cast<int64_t>(tree.size()), result.restored + 1);  // and the folder
  EXPECT_LT(result.restored, kFiles);
  for (const auto& [name, node] : tree) {
    if (name == "d/") continue;
    EXPECT_EQ(node.bytes, Content(std::stoi(name.substr(3)))) << name;
  }
}

}  // namespace
}  // namespace vtx
