#include "server/retention/retention_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/archive/archive_store.h"
#include "platform/folder_test_support.h"
#include "server/catalog/catalog_database.h"
#include "server/retention/retention_test_support.h"

namespace vtx {
namespace {

using testing::BackupFile;
using ::testing::Contains;
using testing::Contents;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::WriteBackup;

class RetentionRunTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::ForceFolders(folder_); }

  std::string Archive(int day, const std::string& task = "CODZIENNA") const {
    std::string dd = std::to_string(100 + day).substr(1);
    return folder_ + "/(" + task + ")202612" + dd + "vtx213000000.zip";
  }
  static std::string Name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  void Run(int rotation, int repacking, RetentionHooks hooks = {}, std::stop_token stop = {},
           const std::string& task = "CODZIENNA") {
    TTask t;
    t.TaskName = task;
    t.RotationBackup = rotation;
    t.Repacking = repacking;
    RetentionRun run(folder_, t, log_, stop, std::move(hooks));
    run.Execute();
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::ListFolder(folder_))
      if (e.name.find(".lock") == std::string::npos) names.push_back(e.name);
    return names;
  }

  testing::TempFolder temp_;
  std::string folder_ = temp_ / "BIURO1.VTF";
  testing::RecordingLog log_;
};

TEST_F(RetentionRunTest, RotationThreeOverFiveFullArchivesDeletesTheTwoOldest) {
  for (int day = 1; day <= 5; ++day)
    WriteBackup(Archive(day), {{"home/a.txt", "dzień " + std::to_string(day)}});
  Run(3, 0);
  EXPECT_THAT(Files(), ElementsAre(Name(Archive(3)), Name(Archive(4)), Name(Archive(5))));
  EXPECT_THAT(log_.Texts(),
              ElementsAre("Zwalnianie miejsca na dysku (" + folder_ + ")...",
                          "Usunięto plik: " + Name(Archive(2)) + ".",
                          "Usunięto plik: " + Name(Archive(1)) + ".",
                          "Zwalnianie miejsca na dysku (" + folder_ + ") zakończone."));
  for (const auto& line : log_.lines) {
    EXPECT_EQ(line.station, kLogHelper);
    EXPECT_EQ(line.level, 2000);
  }
  EXPECT_EQ(log_.lines[1].kind, kLogKindRetentionArchive);
  EXPECT_EQ(log_.lines[0].kind, kLogKindRetentionRun);
}

TEST_F(RetentionRunTest, NeededArchiveStaysWithoutRepacking) {
  WriteBackup(Archive(1), {{"a", "stare a"}, {"b", "stare b"}});
  WriteBackup(Archive(2), {{"a", "", true}, {"b", "nowe b"}});
  Run(1, 0);
  EXPECT_THAT(Files(), ElementsAre(Name(Archive(1)), Name(Archive(2))));
  EXPECT_FALSE(HasArchiveMark(Archive(1), amConsolidated));
}

TEST_F(RetentionRunTest, RepackingMergesTheNewestIntoTheArchiveItNeeds) {
  WriteBackup(Archive(1), {{"a", "stare a"}, {"b", "stare b"}, {"c", "stare c"}});
  WriteBackup(Archive(2), {{"a", "", true}, {"b", "nowe b"}, {"c", "nowe c"}});
  Run(1, 1);
  EXPECT_THAT(Files(), ElementsAre(Name(Archive(1))));
  EXPECT_EQ(Contents(Archive(1)), (std::map<std::string, std::string>{
                                      {"a", "stare a"}, {"b", "nowe b"}, {"c", "nowe c"}}));
  EXPECT_TRUE(HasArchiveMark(Archive(1), amConsolidated));
  EXPECT_TRUE(QuickCheckArchive(Archive(1)));
  EXPECT_THAT(log_.Texts(),
              Contains("Przeniesiono 2 pliki z archiwum " + Archive(2) + " do " + Archive(1)));
  EXPECT_THAT(log_.Texts(), Contains("Usunięto plik: " + Name(Archive(2)) + "."));
}

// The archive that needs the older one is not the next one: merging would put its state before
// the archive between them, and leave out what only that one holds ("r").
TEST_F(RetentionRunTest, OnlyTheNextArchiveIsMergedIntoTheOneItNeeds) {
  WriteBackup(Archive(1), {{"p", "p1"}});
  WriteBackup(Archive(2), {{"r", "r2"}});
  WriteBackup(Archive(3), {{"p", "", true}, {"r", "", true}});
  Run(2, 1);
  EXPECT_THAT(Files(), ElementsAre(Name(Archive(1)), Name(Archive(2)), Name(Archive(3))));
  EXPECT_FALSE(HasArchiveMark(Archive(1), amConsolidated));
}

// A name is a path, never a mask: "a*" blind in the newer archive keeps only "a*" of the older.
TEST_F(RetentionRunTest, MergeComparesNamesExactly) {
  WriteBackup(Archive(1), {{"a*", "stare a*"},
                           {"ab", "stare ab"},
                           {"d[1]", "stare d[1]"},
                           {"d1", "stare d1"},
                           {"x?", "stare x?"},
                           {"xy", "stare xy"}});
  WriteBackup(Archive(2), {{"a*", "", true},
                           {"ab", "nowe ab"},
                           {"d[1]", "", true},
                           {"d1", "nowe d1"},
                           {"x?", "", true},
                           {"xy", "nowe xy"}});
  Run(1, 1);
  EXPECT_EQ(Contents(Archive(1)), (std::map<std::string, std::string>{{"a*", "stare a*"},
                                                                      {"ab", "nowe ab"},
                                                                      {"d1", "nowe d1"},
                                                                      {"d[1]", "stare d[1]"},
                                                                      {"x?", "stare x?"},
                                                                      {"xy", "nowe xy"}}));
}

TEST_F(RetentionRunTest, TaskNameWithWildcardsTouchesOnlyItsOwnArchives) {
  for (int day = 1; day <= 2; ++day) {
    WriteBackup(Archive(day, "A?"), {{"a", "a" + std::to_string(day)}});
    WriteBackup(Archive(day, "AB"), {{"a", "a" + std::to_string(day)}});
  }
  Run(1, 0, {}, {}, "A?");
  EXPECT_THAT(Files(),
              ElementsAre(Name(Archive(2, "A?")), Name(Archive(1, "AB")), Name(Archive(2, "AB"))));
}

TEST_F(RetentionRunTest, DamagedArchiveOfAnyTaskIsDeleted) {
  WriteBackup(Archive(1, "INNE"), {{"a", "a"}});
  fs::ReplaceFileContents(Archive(1, "INNE"), "PK\x03\x04 bez końca");
  WriteBackup(Archive(2), {{"a", "a"}});
  Run(1, 0);
  EXPECT_THAT(Files(), ElementsAre(Name(Archive(2))));
  EXPECT_THAT(log_.Texts(),
              Contains("Plik \"" + Archive(1, "INNE") + "\" był uszkodzony i został usunięty."));
}

TEST_F(RetentionRunTest, ArchiveWhoseFilesAllHaveNewerCopiesIsDeleted) {
  WriteBackup(Archive(1), {{"a", "a1"}});
  WriteBackup(Archive(2), {{"a", "a2"}, {"b", "b2"}});
  WriteBackup(Archive(3), {{"a", "", true}, {"b", "", true}});
  Run(2, 0);
  EXPECT_THAT(Files(), ElementsAre(Name(Archive(2)), Name(Archive(3))));
}

TEST_F(RetentionRunTest, StopRequestLeavesEveryArchiveAndStillEnds) {
  for (int day = 1; day <= 3; ++day) WriteBackup(Archive(day), {{"a", std::to_string(day)}});
  std::stop_source stop;
  stop.request_stop();
  Run(1, 0, {}, stop.get_token());
  EXPECT_EQ(Files().size(), 3u);
  EXPECT_THAT(log_.Texts(),
              ElementsAre("Zwalnianie miejsca na dysku (" + folder_ + ")...",
                          "Zwalnianie miejsca na dysku (" + folder_ + ") zakończone."));
}

// An archive still being written has no end yet: it is in use, not damaged.
TEST_F(RetentionRunTest, ArchiveBeingWrittenIsNeverTakenForDamaged) {
  WriteBackup(Archive(1), {{"a", "a1"}});
  WriteBackup(Archive(2), {{"a", "a2"}});
  const std::string writing = Archive(3, "INNE");
  fs::ReplaceFileContents(writing, "PK\x03\x04 w toku");
  ArchiveRegistry registry([&](const std::string& path) { return path == writing; });
  Run(1, 0, {.registry = &registry});
  EXPECT_EQ(Files().size(), 3u);
  EXPECT_THAT(log_.Texts(), Contains("Zwalnianie miejsca nie powiodło się. Archiwum \"" + writing +
                                     "\" jest w użyciu (trwa jego zapis lub odczyt)."));
}

TEST_F(RetentionRunTest, ArchiveReadByARestoreIsNotDeleted) {
  WriteBackup(Archive(1), {{"a", "a1"}});
  WriteBackup(Archive(2), {{"a", "a2"}});
  ArchiveRegistry registry;
  auto reading = registry.TryRead(Archive(1));
  Run(1, 0, {.registry = &registry});
  EXPECT_EQ(Files().size(), 2u);
  reading.reset();
  Run(1, 0, {.registry = &registry});
  EXPECT_THAT(Files(), ElementsAre(Name(Archive(2))));
}

TEST_F(RetentionRunTest, DuplicatePathEndsTheRunBeforeOlderArchives) {
  WriteBackup(Archive(1), {{"a", "a1"}});
  WriteBackup(Archive(2), {{"a1", "x"}, {"a2", "y"}});
  std::string bytes = *fs::ReadSmallFile(Archive(2));
  for (size_t at = bytes.find("a2"); at != std::string::npos; at = bytes.find("a2", at))
    bytes[at + 1] = '1';
  fs::ReplaceFileContents(Archive(2), bytes);
  WriteBackup(Archive(3), {{"a", "a3"}, {"a1", "z"}});
  Run(1, 0);
  EXPECT_EQ(Files().size(), 3u);
  EXPECT_THAT(log_.Texts(), Contains("Zwalnianie miejsca nie powiodło się. Archiwum " + Archive(2) +
                                     " jest uszkodzone. Zawiera zdublowany zapis dotyczący "
                                     "pliku a1."));
}

TEST_F(RetentionRunTest, LeftoverOfAnInterruptedMergeIsRemovedFirst) {
  WriteBackup(Archive(1), {{"a", "a1"}});
  fs::ReplaceFileContents(Archive(1) + kMergeSuffix, "połowa");
  Run(1, 0);
  EXPECT_THAT(Files(), ElementsAre(Name(Archive(1))));
}

TEST_F(RetentionRunTest, WrongParametersFailTheRun) {
  WriteBackup(Archive(1), {{"a", "a1"}});
  Run(0, 0);
  EXPECT_THAT(log_.Texts(), Contains("Zwalnianie miejsca nie powiodło się. Conajmniej jeden z "
                                     "parametrów nie jest właściwy."));
  EXPECT_EQ(Files().size(), 1u);
}

// A run that stops at any point of a merge leaves a store that the next run brings to the
// state an uninterrupted run gives.
TEST_F(RetentionRunTest, RunAfterAnInterruptedMergeEndsAsAnUninterruptedOne) {
  auto write_chain = [&] {
    WriteBackup(Archive(1), {{"a", "a1"}, {"b", "b1"}, {"c", "c1"}}, 46000);
    WriteBackup(Archive(2), {{"a", "", true}, {"b", "b2"}, {"c", "", true}}, 46001);
    WriteBackup(Archive(3), {{"a", "", true}, {"b", "", true}, {"c", "c3"}}, 46002);
    WriteBackup(Archive(4), {{"a", "a4"}, {"b", "", true}, {"c", "", true}}, 46003);
  };
  write_chain();
  Run(1, 1);
  const std::vector<std::string> expected_files = Files();
  ASSERT_THAT(expected_files, ElementsAre(Name(Archive(2))));
  const auto expected = Contents(Archive(2));
  ASSERT_EQ(expected, (std::map<std::string, std::string>{{"a", "a4"}, {"b", "b2"}, {"c", "c3"}}));
  for (MergePhase phase :
       {MergePhase::kBeforeRename, MergePhase::kAfterRename, MergePhase::kBeforeDelete}) {
    for (int merge = 0; merge < 3; ++merge) {
      SCOPED_TRACE(::testing::Message()
                   << "phase " << static_cast<int>(phase) << " merge " << merge);
      for (const auto& name : Files()) fs::DeleteFile(folder_ + "/" + name);
      write_chain();
      int seen = 0;
      Run(1, 1, {.at_phase = [&](MergePhase at, const std::string&) {
            if (at == phase && seen++ == merge) throw EVTXBase("awaria");
          }});
      Run(1, 1);
      EXPECT_EQ(Files(), expected_files);
      EXPECT_EQ(Contents(Archive(2)), expected);
      EXPECT_TRUE(HasArchiveMark(Archive(2), amConsolidated));
    }
  }
}

}  // namespace
}  // namespace vtx
