#include "server/app/console_actions.h"

#include <gtest/gtest.h>

#include "server/net/net_test_support.h"

namespace vtx {
namespace {

using testing::FakeCatalogStore;
using testing::RecordingConnection;

class ConsoleActionsTest : public ::testing::Test {
 protected:
  WorkerPeerRef Connect(const std::string& name, uint8_t state) {
    TSettings settings;
    settings.Active =
        state != psInactive;  // a disabled station's worker is inactive from the start
    store_.AddStation(name, settings);
    WorkerPeerRef peer =
        TWorkerPeer::Create(peers_, {"10.0.0.5", "0.9.0.1", name},
                            std::make_shared<RecordingConnection>(), testing::FakeCatalogs(store_));
    peer->SetState(psIdle);  // registered
    if (state != psIdle && state != psInactive) peer->SetState(state);
    return peer;
  }

  AdminHandler Recorder(std::vector<nlohmann::json>& calls) {
    return [&calls](const nlohmann::json& r) {
      calls.push_back(r);
      return nlohmann::json::object();
    };
  }

  FakeCatalogStore store_;
  TWorkerPeerList peers_;
};

TEST_F(ConsoleActionsTest, OnlyIdleWorkersStartAndTheOthersSayWhy) {
  Connect("IDLE", psIdle);
  Connect("BUSY", psBackup);
  Connect("PREP", psPreparing);
  Connect("UPGR", psUpgrade);
  Connect("OFF", psInactive);
  std::vector<nlohmann::json> calls;
  int waits = 0;
  SelectionResult r = StartBackups({"IDLE=CODZIENNA", "BUSY", "PREP", "UPGR", "OFF", "GONE"},
                                   peers_, Recorder(calls), [&] { ++waits; });
  EXPECT_EQ(r.done, std::vector<std::string>({"IDLE"}));
  EXPECT_EQ(r.problems, std::vector<std::string>({
                            "BUSY: Poprzednie zadanie w toku.",
                            "PREP: Poprzednie zadanie w toku.",
                            "UPGR: Trwa aktualizacja oprogramowania.",
                            "OFF: Stacja nie jest aktywna.",
                            "GONE: Brak połączenia.",
                        }));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["station"], "IDLE");
  EXPECT_EQ(calls[0]["task"], "CODZIENNA");
  EXPECT_EQ(waits, 1);
}

TEST_F(ConsoleActionsTest, AStartedWorkerWhoseLastEventWarnsAddsItsText) {
  WorkerPeerRef warned = Connect("PC1", psIdle);
  Connect("PC2", psIdle);
  std::vector<nlohmann::json> calls;
  SelectionResult r = StartBackups({"PC1", "PC2"}, peers_, Recorder(calls),
                                   [&] { warned->SetCaption("Brak dostępu do folderu.", 3000); });
  EXPECT_EQ(r.done, std::vector<std::string>({"PC1", "PC2"}));
  EXPECT_EQ(r.problems, std::vector<std::string>({"PC1: Brak dostępu do folderu."}));
  // Nothing started: nobody waits.
  int waits = 0;
  StartBackups({"GONE"}, peers_, Recorder(calls), [&] { ++waits; });
  EXPECT_EQ(waits, 0);
}

TEST_F(ConsoleActionsTest, CancelTakesTheStationOfEachEntryAndNamesThoseNotConnected) {
  Connect("PC1", psBackup);
  std::vector<nlohmann::json> calls;
  SelectionResult r = CancelBackups({"PC1=CODZIENNA", "GONE"}, peers_, Recorder(calls));
  EXPECT_EQ(r.done, std::vector<std::string>({"PC1"}));
  EXPECT_EQ(r.problems,
            std::vector<std::string>({"GONE: Stacja robocza \"GONE\" nie jest połączona."}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (nlohmann::json{{"op", "backup.cancel"}, {"station", "PC1"}}));
}

}  // namespace
}  // namespace vtx
