// End-to-end tests of retention in the store: chains made by "vtxtool archive create", thinned
// out by "vtxtool archive retain" (a killed run included), and every remaining archive
// restored by "vtxtool restore" into exactly the tree of the backup whose state it holds.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/archive/archive_store.h"
#include "common/archive/zip_reader.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"
#include "tests/program_test_support.h"

namespace vtx {
namespace {

using vtx::testing::FileText;
using vtx::testing::Noise;
using vtx::testing::ProgramProcess;
using vtx::testing::Quote;
using vtx::testing::RunVtxtool;
using vtx::testing::TempFolder;
using vtx::testing::ToolRun;
using vtx::testing::WriteText;

using Tree = std::map<std::string, std::string>;  // relative path -> bytes

Tree ReadTree(const std::string& root, const std::string& prefix = "") {
  Tree out;
  if (!fs::FolderExists(root)) return out;
  for (const auto& e : fs::ListFolder(root)) {
    if (e.status.is_folder)
      out.merge(ReadTree(root + "/" + e.name, prefix + e.name + "/"));
    else
      out[prefix + e.name] = FileText(root + "/" + e.name);
  }
  return out;
}

std::string BaseName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

constexpr int64_t kStart = 1'700'000'000;
constexpr int64_t kDay = 86400;

// A station folder of one task whose archives are made day by day from a changing source
// tree; the tree of each day is kept to compare restores with.
class RetentionToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::ForceFolders(src_ + "/pod");
    fs::ForceFolders(station_);
  }

  void Put(const std::string& name, const std::string& bytes, int day) {
    WriteText(src_ + "/" + name, bytes);
    fs::SetModificationTime(src_ + "/" + name, (kStart + day * kDay) * 1'000'000'000);
  }

  // The day's changes, then its archive: full, or against every archive the folder holds.
  void Backup(int day, bool full) {
    switch (day % 5) {
      case 0:
        Put("a.txt", "a w dniu " + std::to_string(day), day);
        Put("b.txt", std::string(4000, 'b'), day);
        Put("pod/c.txt", "c", day);
        Put("d.bin", Noise(150000, day), day);
        break;
      case 1:
        Put("a.txt", "a zmienione w dniu " + std::to_string(day), day);
        Put("pod/e.txt", "nowy plik", day);
        break;
      case 2:
        Put("b.txt", std::string(4001, 'B'), day);
        fs::DeleteFile(src_ + "/pod/c.txt");
        break;
      case 3:
        Put("a.txt", "a po raz trzeci w dniu " + std::to_string(day), day);
        Put("d.bin", Noise(150000, 100 + day), day);
        break;
      default:
        Put("pod/e.txt", "e zmienione w dniu " + std::to_string(day), day);
        break;
    }
    const std::string dd = std::to_string(101 + day).substr(1);
    const std::string zip = station_ + "/(CODZIENNA)202612" + dd + "vtx120000000.zip";
    std::string command = "archive create " + Quote(zip) + " " + Quote(src_);
    if (!full)
      for (const auto& e : fs::ListFolder(station_, "*.zip"))
        command += " --base " + Quote(station_ + "/" + e.name);
    ToolRun run = RunVtxtool(command);
    ASSERT_EQ(run.code, 0) << run.output;
    trees_[zip] = ReadTree(src_);
  }

  ToolRun Retain(const std::string& options) {
    return RunVtxtool("archive retain " + Quote(store_) + " BIURO1 CODZIENNA " + options);
  }

  std::vector<std::string> Archives() const {
    std::vector<std::string> out;
    ListArchives(station_, ArchiveMask("*"), &out, false);
    return out;
  }

  // The backup whose state the archive holds: the one it was made by, or the newest one merged
  // into it, as its comment names it.
  std::string StateOf(const std::string& archive) const {
    const std::string comment = ZipReader::OpenFile(archive)->Comment();
    const std::string key = "\"originalpath=";
    size_t at = comment.find(key);
    if (at == std::string::npos) return archive;
    at += key.size();
    return comment.substr(at, comment.find('"', at) - at);
  }

  Tree Restore(const std::string& archive) {
    const std::string target = dir_ / ("cel" + std::to_string(++restores_));
    ToolRun run = RunVtxtool("restore " + Quote(store_) + " BIURO1 CODZIENNA " + Quote(target) +
                             " --at " + Quote(BaseName(archive)));
    EXPECT_EQ(run.code, 0) << archive << "\n" << run.output;
    return ReadTree(target + src_);
  }

  // Every archive left, restored with its chain, gives its own day's tree.
  void ExpectEveryArchiveRestores() {
    for (const std::string& archive : Archives()) {
      const std::string state = StateOf(archive);
      ASSERT_TRUE(trees_.count(state)) << archive << " holds " << state;
      EXPECT_EQ(Restore(archive), trees_.at(state)) << archive << " holds " << state;
    }
  }

  TempFolder dir_;
  std::string src_ = dir_ / "dane";
  std::string store_ = dir_ / "magazyn";
  std::string station_ = store_ + "/BIURO1.VTF";
  std::map<std::string, Tree> trees_;  // archive path -> the source tree it was made of
  int restores_ = 0;
};

TEST_F(RetentionToolTest, RotationThreeOverFiveFullArchivesDeletesTheTwoOldest) {
  for (int day = 0; day < 5; ++day) Backup(day, true);
  const std::vector<std::string> before = Archives();
  ToolRun run = Retain("--keep 3");
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(Archives(), std::vector<std::string>(before.begin() + 2, before.end()));
  EXPECT_NE(run.output.find("Usunięto plik: " + BaseName(before[0]) + "."), std::string::npos)
      << run.output;
  ExpectEveryArchiveRestores();
}

// The server runs retention after each backup: after every run, every archive left restores.
TEST_F(RetentionToolTest, RotationWithRepackingAfterEachBackupKeepsEveryDayRestorable) {
  for (int day = 0; day < 5; ++day) {
    SCOPED_TRACE("day " + std::to_string(day));
    Backup(day, day == 0);
    ToolRun run = Retain("--keep 2 --repack");
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_LE(Archives().size(), 2u);
    ExpectEveryArchiveRestores();
  }
}

TEST_F(RetentionToolTest, RotationOneWithRepackingMergesFullAndIncrementalsIntoOne) {
  for (int day = 0; day < 4; ++day) Backup(day, day == 0);
  const std::vector<std::string> before = Archives();
  ToolRun run = Retain("--keep 1 --repack");
  EXPECT_EQ(run.code, 0) << run.output;
  ASSERT_EQ(Archives().size(), 1u) << run.output;
  const std::string merged = Archives()[0];
  EXPECT_TRUE(HasArchiveMark(merged, amConsolidated));
  EXPECT_EQ(StateOf(merged), before.back());
  EXPECT_NE(run.output.find("Przeniesiono "), std::string::npos) << run.output;
  EXPECT_EQ(std::system(("python3 -m zipfile -t " + Quote(merged) + " > /dev/null").c_str()), 0);
  EXPECT_EQ(Restore(merged), trees_.at(before.back()));
}

// A run killed at each phase of a merge loses nothing, and the next run ends where an
// uninterrupted run ends.
TEST_F(RetentionToolTest, RunKilledInTheMiddleOfAMergeLosesNothing) {
  for (int day = 0; day < 4; ++day) Backup(day, day == 0);
  const std::string pristine = dir_ / "nietknięty";
  std::filesystem::copy(store_, pristine, std::filesystem::copy_options::recursive);
  ASSERT_EQ(Retain("--keep 1 --repack").code, 0);
  const std::vector<std::string> expected_names = Archives();
  std::map<std::string, Tree> expected;
  for (const std::string& archive : expected_names) expected[archive] = Restore(archive);

  for (const char* phase : {"before-rename", "after-rename", "before-delete"}) {
    SCOPED_TRACE(phase);
    std::filesystem::remove_all(store_);
    std::filesystem::copy(pristine, store_, std::filesystem::copy_options::recursive);
    const std::string log = dir_ / (std::string("retain-") + phase + ".log");
    {
      ProgramProcess run(
          std::string(VTX_BIN_DIR) + "/vtxtool",
          {"archive", "retain", store_, "BIURO1", "CODZIENNA", "--keep", "1", "--repack"},
          {std::string("VTX_RETENTION_PAUSE_AT=") + phase}, log);
      ASSERT_TRUE(run.Started());
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (run.Output().find("Wstrzymano") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_NE(run.Output().find("Wstrzymano"), std::string::npos) << run.Output();
      run.Signal(SIGKILL);
      EXPECT_EQ(run.WaitExit(10000), 128 + SIGKILL);
    }
    ExpectEveryArchiveRestores();
    ToolRun again = Retain("--keep 1 --repack");
    EXPECT_EQ(again.code, 0) << again.output;
    EXPECT_EQ(Archives(), expected_names);
    for (const auto& [archive, tree] : expected) EXPECT_EQ(Restore(archive), tree) << archive;
    EXPECT_TRUE(fs::ListFolder(station_, "*.scalanie").empty());
  }
}

// The server's journal names the archive another task's backup is still writing: it has no end
// yet, and is neither taken for damaged nor lets the run go on.
TEST_F(RetentionToolTest, ArchiveAServerIsStillReceivingIsLeftAlone) {
  for (int day = 0; day < 2; ++day) Backup(day, true);
  const std::string writing = station_ + "/(INNE)20261203vtx120000000.zip";
  WriteText(writing, "PK\x03\x04 dopiero początek");
  const std::string home = dir_ / "serwer";
  fs::ForceFolders(home);
  WriteText(home + "/VTXArchiwaWToku.lst", writing + "\n");
  const std::vector<std::string> before = Archives();
  ToolRun run = Retain("--keep 1 --catalog " + Quote(home));
  EXPECT_EQ(run.code, 1) << run.output;
  EXPECT_NE(run.output.find("Archiwum \"" + writing + "\" jest w użyciu"), std::string::npos)
      << run.output;
  EXPECT_EQ(Archives(), before);
  fs::DeleteFile(home + "/VTXArchiwaWToku.lst");
  run = Retain("--keep 1 --catalog " + Quote(home));
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find("Plik \"" + writing + "\" był uszkodzony i został usunięty."),
            std::string::npos)
      << run.output;
  EXPECT_EQ(Archives(), std::vector<std::string>{before[1]});
}

TEST_F(RetentionToolTest, ChainShowsWhichOlderArchivesAreStillNeeded) {
  for (int day = 0; day < 3; ++day) Backup(day, day == 0);
  const std::vector<std::string> archives = Archives();
  ToolRun run = RunVtxtool("archive chain " + Quote(store_) + " BIURO1 CODZIENNA");
  EXPECT_EQ(run.code, 0) << run.output;
  const std::string newest = run.output.substr(run.output.find(BaseName(archives[2]) + "\n"));
  EXPECT_NE(
      newest.find("wymaga starszych: " + BaseName(archives[0]) + ", " + BaseName(archives[1])),
      std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Potrzebne dla nowszych: " + BaseName(archives[1]) + ", " +
                            BaseName(archives[2])),
            std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace vtx
