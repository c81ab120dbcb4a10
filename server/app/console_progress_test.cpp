#include "server/app/console_progress.h"

#include <gtest/gtest.h>

#include "server/net/net_test_support.h"

namespace vtx {
namespace {

TEST(ConsoleProgressTest, ProgressLinesReadBackIntoTheirNumbers) {
  struct Case {
    std::string line;
    std::optional<double> percent;
    std::string file;
    std::optional<double> file_percent;
  };
  const Case cases[] = {
      {"Archiwizacja w toku...wykonano 12.34 % zadania", 12.34, "", std::nullopt},
      {"Archiwizacja w toku...wykonano 100.00 % zadania", 100.0, "", std::nullopt},
      {"Archiwizacja w toku...wykonano 40.50 % zadania (/home/jan/Moje pliki/a.iso 7.25 %)", 40.5,
       "/home/jan/Moje pliki/a.iso", 7.25},
      {"Archiwizacja w toku... Nie można otworzyć pliku /a", std::nullopt, "", std::nullopt},
      {"Archiwizacja w toku...wykonano x % zadania", std::nullopt, "", std::nullopt},
      {"Archiwizacja w toku...wykonano 5.00 % zadania (/a)", std::nullopt, "", std::nullopt},
      {"Archiwizacja w toku...wykonano 500 % zadania", 100.0, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<ProgressLine> line = ParseProgressLine(c.line);
    ASSERT_EQ(line.has_value(), c.percent.has_value());
    if (!line) continue;
    EXPECT_DOUBLE_EQ(line->percent, *c.percent);
    EXPECT_EQ(line->file, c.file);
    EXPECT_EQ(line->file_percent, c.file_percent);
  }
}

TEST(ConsoleProgressTest, TheEstimateScalesTheElapsedTimeByWhatIsLeft) {
  EXPECT_EQ(EstimateText(std::nullopt, 30), "- - : - - : - - ");
  EXPECT_EQ(EstimateText(0, 30), "23:59:59");
  EXPECT_EQ(EstimateText(25, 60), "00:03:00");
  EXPECT_EQ(EstimateText(100, 3600), "00:00:00");
  EXPECT_EQ(EstimateText(1, 4000), "99:59:59");  // capped
}

TEST(ConsoleProgressTest, AnEntryShowsBothBarsTheElapsedTimeAndTheEstimate) {
  auto start = TWorkerPeer::Clock::now();
  TWorkerPeer::BackupProgress progress{
      start, "Archiwizacja w toku...wykonano 49.60 % zadania (/srv/x.bin 20.40 %)"};
  nlohmann::json entry = ProgressEntry("PC1", "DAILY", progress, start + std::chrono::seconds(90));
  EXPECT_EQ(entry["percent"], 50);
  EXPECT_EQ(entry["part"], 20);
  EXPECT_EQ(entry["file"], "/srv/x.bin");
  EXPECT_EQ(entry["elapsed"], "00:01:30");
  EXPECT_EQ(entry["remaining"], "00:01:30");

  progress.line.clear();  // no progress line yet
  entry = ProgressEntry("PC1", "DAILY", progress, start);
  EXPECT_TRUE(entry["percent"].is_null());
  EXPECT_TRUE(entry["part"].is_null());
  EXPECT_EQ(entry["remaining"], "- - : - - : - - ");
}

TEST(ConsoleProgressTest, TheViewListsOnlyStationsWhoseBackupRuns) {
  testing::FakeCatalogStore store;
  TWorkerPeerList peers;
  auto connect = [&](const std::string& name) {
    auto peer = TWorkerPeer::Create(peers, {"127.0.0.1", "1.0", name},
                                    std::make_shared<testing::RecordingConnection>(),
                                    testing::FakeCatalogs(store));
    peer->SetState(psIdle);
    return peer;
  };
  auto idle = connect("PC2");
  auto running = connect("PC1");
  ASSERT_TRUE(running->TryReserve("DAILY"));
  running->SetState(psBackup);
  running->NoteBackupMessage("Archiwizacja w toku...wykonano 12.34 % zadania");

  nlohmann::json view = ProgressView(peers);
  ASSERT_EQ(view["stations"].size(), 1u);
  EXPECT_EQ(view["stations"][0]["station"], "PC1");
  EXPECT_EQ(view["stations"][0]["task"], "DAILY");
  EXPECT_EQ(view["stations"][0]["percent"], 12);
}

}  // namespace
}  // namespace vtx
