#include "server/retention/replicator_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/archive/archive_store.h"
#include "server/retention/replication_test_support.h"

namespace vtx {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FileText;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReplicationCatalog;

constexpr char kHdd[] = "*REPLIKATOR_HDD*";

std::string Row(int level, const std::string& text) {
  return std::string(kHdd) + "|" + std::to_string(level) + "|" + text;
}

fs::FileStatus StatusOf(const std::string& path) {
  auto status = fs::Status(path);
  return status ? *status : fs::FileStatus{};
}

class FolderReplication : public ::testing::Test {
 protected:
  FolderReplication() {
    c_.AddTask("CODZIENNA", 1);
    c_.AddTask("TYGODNIOWA", 0);  // not replicated
    c_.SetDestination(c_.Replica());
    a_ = c_.PutArchive("CODZIENNA", "20270101vtx100000000", testing::ArchiveBytes(200000, 1));
    b_ = c_.PutArchive("CODZIENNA", "20270102vtx100000000", testing::ArchiveBytes(300, 2));
    c_.PutArchive("TYGODNIOWA", "20270102vtx110000000", testing::ArchiveBytes(300, 3));
  }
  std::string ReplicaOf(const std::string& source) {
    return c_.ReplicaFolder() + source.substr(source.rfind('/'));
  }
  std::vector<std::string> ReplicaNames() {
    std::vector<std::string> names;
    for (const auto& entry : fs::ListFolder(c_.ReplicaFolder())) names.push_back(entry.name);
    return names;
  }

  ReplicationCatalog c_;
  std::string a_, b_;
};

TEST_F(FolderReplication, MirrorsTheArchivesOfReplicatedTasks) {
  c_.Replicate();
  EXPECT_THAT(ReplicaNames(), ElementsAre("(CODZIENNA)20270101vtx100000000.zip",
                                          "(CODZIENNA)20270102vtx100000000.zip"));
  EXPECT_EQ(FileText(ReplicaOf(a_)), FileText(a_));
  EXPECT_EQ(FileText(ReplicaOf(b_)), FileText(b_));
  EXPECT_EQ(StatusOf(ReplicaOf(a_)).mtime_ns, StatusOf(a_).mtime_ns);
  EXPECT_THAT(c_.Logged(), ElementsAre(Row(2000, "Replikacja w toku..."),
                                       Row(2000, "Kopiowanie: " + a_ + "->" + ReplicaOf(a_)),
                                       Row(2000, "Kopiowanie: " + b_ + "->" + ReplicaOf(b_)),
                                       Row(2000, "Replikacja zakończona.")));
}

TEST_F(FolderReplication, CopiesChangedArchivesAgainAndRemovesThoseGoneAtTheSource) {
  c_.Replicate();
  const fs::FileStatus b_before = StatusOf(ReplicaOf(b_));
  testing::WriteText(b_, testing::ArchiveBytes(900, 7));  // rewritten with another size
  const std::string gone = ReplicaOf(a_);
  const std::string c =
      c_.PutArchive("CODZIENNA", "20270103vtx100000000", testing::ArchiveBytes(300, 4));
  fs::DeleteFile(a_);
  c_.ClearLog();
  c_.Replicate();

  EXPECT_FALSE(fs::FileExists(gone));
  EXPECT_EQ(FileText(ReplicaOf(b_)), FileText(b_));
  EXPECT_NE(StatusOf(ReplicaOf(b_)).inode, b_before.inode);
  EXPECT_EQ(FileText(ReplicaOf(c)), FileText(c));
  EXPECT_THAT(c_.Logged(),
              ElementsAre(Row(2000, "Replikacja w toku..."), Row(2000, "Usuwanie: " + gone),
                          Row(2000, "Kopiowanie: " + b_ + "->" + ReplicaOf(b_)),
                          Row(2000, "Kopiowanie: " + c + "->" + ReplicaOf(c)),
                          Row(2000, "Replikacja zakończona.")));
}

TEST_F(FolderReplication, LeavesUnchangedReplicasAlone) {
  c_.Replicate();
  const fs::FileStatus before = StatusOf(ReplicaOf(a_));
  // Same size, same first and last 8 KiB: taken as the same archive.
  std::string bytes = FileText(a_);
  ASSERT_GT(bytes.size(), 2 * kReplicationCompared + 10);
  bytes[bytes.size() / 2] ^= 0x55;
  testing::WriteText(a_, bytes);
  c_.ClearLog();
  c_.Replicate();
  const fs::FileStatus after = StatusOf(ReplicaOf(a_));
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.mtime_ns, before.mtime_ns);
  EXPECT_THAT(c_.Logged(), Not(Contains(HasSubstr("Kopiowanie"))));
}

TEST_F(FolderReplication, AMissingUnmountedOrEmptySourceDeletesNothing) {
  c_.Replicate();
  const std::vector<std::string> replicas = ReplicaNames();
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"empty station folder",
       [&] {
         fs::DeleteFile(a_);
         fs::DeleteFile(b_);
       }},
      {"missing station folder", [&] { fs::RemoveTree(c_.StoreFolder()); }},
      {"store gone (not mounted)", [&] { fs::RemoveTree(c_.Store()); }},
  };
  for (const Case& cs : cases) {
    cs.make();
    c_.ClearLog();
    c_.Replicate();
    EXPECT_EQ(ReplicaNames(), replicas) << cs.what;
    EXPECT_THAT(c_.Logged(), Contains(HasSubstr("nie są usuwane"))) << cs.what;
    EXPECT_THAT(c_.Logged(), Not(Contains(HasSubstr("Usuwanie")))) << cs.what;
  }
}

TEST_F(FolderReplication, RefusesADestinationThatIsNotSet) {
  for (const char* target : {"", "   ", "kopie/relatywne"}) {
    c_.SetDestination(target);
    c_.ClearLog();
    c_.Replicate();
    const std::vector<std::string> logged = c_.Logged();
    ASSERT_EQ(logged.size(), 3u) << target;
    EXPECT_THAT(logged[1], ::testing::StartsWith(Row(5000, ""))) << target;
    EXPECT_THAT(logged[1], ::testing::AnyOf(HasSubstr("Nie określono miejsca docelowego"),
                                            HasSubstr("ścieżka bezwzględna")));
  }
  EXPECT_FALSE(fs::FolderExists("/BIURO1.VTF"));
  EXPECT_FALSE(fs::FolderExists(c_.Replica()));
}

TEST_F(FolderReplication, ACancelledRunSaysSoAndStillFinishes) {
  std::stop_source stop;
  stop.request_stop();
  c_.Replicate(kReplicateRemote, {}, stop.get_token());
  EXPECT_FALSE(fs::FolderExists(c_.ReplicaFolder()));
  EXPECT_THAT(c_.Logged(),
              ElementsAre(Row(2000, "Replikacja w toku..."), Row(3000, "Operacja przerwana."),
                          Row(2000, "Replikacja zakończona.")));
}

TEST_F(FolderReplication, FiltersChooseTheStationAndTask) {
  c_.AddTask("TYGODNIOWA", 1);
  c_.Replicate(kReplicateRemote, {{"biuro1", "tygodniowa"}, false});
  EXPECT_THAT(ReplicaNames(), ElementsAre("(TYGODNIOWA)20270102vtx110000000.zip"));
  EXPECT_EQ(c_.Logged().front(), Row(2000, "Replikacja zadania biuro1 tygodniowa w toku..."));
  c_.ClearLog();
  c_.Replicate(kReplicateRemote, {{"INNA", ""}, false});
  EXPECT_THAT(ReplicaNames(), ElementsAre("(TYGODNIOWA)20270102vtx110000000.zip"));
}

TEST(ReplicationItems, PatternsPerTaskAndTheStoreItselfLeftOut) {
  ReplicationCatalog c;
  c.AddTask("A", 1);
  c.AddTask("B", 2);
  c.AddTask("C", 0);
  c.Db().SelectStation(".SZABLON");
  c.Db().AddStation(".SZABLON");
  TTask t;
  t.TaskName = "T";
  t.RepRemote = 1;
  c.Db().SaveTask(t);
  const std::string s = c.Store() + "/BIURO1.VTF/";
  EXPECT_THAT(BuildReplicationItems(c.Db(), kReplicateRemote, "/kopie", {}),
              ElementsAre(ReplicationItem{s + "(A)????????vtx?????????.zip",
                                          "/kopie/BIURO1.VTF/(A)????????vtx?????????.zip", 1},
                          ReplicationItem{s + "(B)????????vtx?????????.zip",
                                          "/kopie/BIURO1.VTF/(B)????????vtx?????????.zip", 2}));
  EXPECT_TRUE(BuildReplicationItems(c.Db(), kReplicateRemote, c.Store(), {}).empty());
  EXPECT_TRUE(BuildReplicationItems(c.Db(), kReplicateDisc, "/dev/sr0", {}).empty());
}

// An item that fails with the error of the item before it ends the loop, and so does the
// script's answer true; a different error lets the loop go on.
TEST(ReplicationFailures, RepeatedErrorOrTheScriptStopsTheLoop) {
  struct Case {
    const char* script;
    size_t errors;  // error rows of the items
  } cases[] = {
      {"", 2},
      {"function OnReplicationError(c, t, k, d, e) { return true; }", 1},
  };
  for (const Case& cs : cases) {
    ReplicationCatalog c;
    for (const char* task : {"A", "B", "C", "D"}) {
      c.AddTask(task, 1);
      c.PutArchive(task, "20270101vtx100000000", testing::ArchiveBytes(100, 1));
    }
    // A file where the station folder of the destination should be: every item fails alike.
    fs::ForceFolders(c.Replica());
    testing::WriteText(c.ReplicaFolder(), "plik");
    c.SetDestination(c.Replica());
    c.Db().SetScriptCode(cs.script);
    c.Db().SetScriptLanguage("JScript");
    c.Replicate();
    size_t errors = 0;
    for (const std::string& row : c.Logged())
      if (row.starts_with(Row(5000, ""))) ++errors;
    EXPECT_EQ(errors, cs.errors) << cs.script;
  }
}

TEST(ReplicationScript, EventsGetTheRunsFiltersKindAndDestination) {
  ReplicationCatalog c;
  c.AddTask("A", 1);
  c.SetDestination(c.Replica());
  c.Db().SetScriptCode(
      "function BeforeReplication(s, t, k, d) { SScript.Log(1, 'przed ' + s + t + k + d); }\n"
      "function AfterReplication(s, t, k, d) { SScript.Log(1, 'po ' + s + t + k + d); }");
  c.Db().SetScriptLanguage("JScript");
  c.Replicate(kReplicateRemote, {{"BIURO1", "A"}, false});
  const std::vector<std::string> logged = c.Logged();
  EXPECT_THAT(logged, Contains(HasSubstr("przed BIURO1A1" + c.Replica())));
  EXPECT_THAT(logged, Contains(HasSubstr("po BIURO1A1" + c.Replica())));
}

TEST(ReplicationMedia, DiscAndTapeSayNoDeviceIsConfigured) {
  ReplicationCatalog c;
  c.AddTask("A", 1);
  const std::string archive =
      c.PutArchive("A", "20270101vtx100000000", testing::ArchiveBytes(100, 1));
  const std::string before = FileText(archive);
  for (int32_t kind : {kReplicateDisc, kReplicateTape}) {
    c.ClearLog();
    c.Replicate(kind);
    const std::vector<std::string> logged = c.Logged();
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_THAT(logged[1], HasSubstr("nie skonfigurowano"));
    EXPECT_THAT(logged[1], HasSubstr("|5000|"));
  }
  EXPECT_EQ(FileText(archive), before);
  EXPECT_THROW(MakeReplicator(7, c.Environment(), {}), EReplication);
}

}  // namespace
}  // namespace vtx
