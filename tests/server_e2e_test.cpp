// The real VTXServer program on 127.0.0.1 with a temporary home, and a worker played by the
// test over TCP.
#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "base/text_format.h"
#include "platform/socket.h"
#include "server/app/run_marker.h"
#include "tests/server_test_support.h"

namespace vtx {
namespace {

using namespace std::chrono_literals;
using testing::ServerHome;
using testing::ServerProcess;
using testing::TestClient;

// Runs the server program as a child process and checks it from three sides: the packets a TCP
// client gets back, the rows in the catalog's log, and the process's output and exit code. Each
// test has its own fixture, and so a new home, catalog and port. Most tests begin with
// home_.Start(), which waits for the start text, and then let Register() play a worker's opening
// exchange. Log rows come from another process, so tests wait for them with WaitForLog; exact
// counts are mostly taken after Stop(), when no more rows can arrive.
class ServerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so an unbuilt program gives one
    // clear message instead of a row of timeouts.
    ASSERT_EQ(access(testing::kServerProgram.c_str(), X_OK), 0)
        << testing::kServerProgram << " is missing: build the VTXServer target first";
  }

  // Packets are read in the order they arrive: settings first, then the time if the station has
  // time sync. A wrong expect_time would leave the time packet unread, and the caller's next
  // Receive() would take it for its own answer.
  std::unique_ptr<TestClient> Register(const std::string& name, bool expect_time) {
    auto client = std::make_unique<TestClient>(home_.Port());
    EXPECT_TRUE(client->Connected());
    client->Send(BuildRegistration({name, "0.9.0.1"}));
    auto settings = client->Receive();
    EXPECT_EQ(settings.status, PacketReadStatus::kOk);
    EXPECT_EQ(settings.packet.Kind(), qpiSettings);
    auto block = settings.packet.Item(0);
    // The presence of the item is tested before its size, so a packet without items fails the
    // expectation instead of being dereferenced.
    EXPECT_TRUE(block && block->size() == 16428u);
    if (expect_time) {
      EXPECT_EQ(client->Receive().packet.Kind(), qpiTime);
    }
    return client;
  }

  ServerHome home_;
};

TEST_F(ServerEndToEnd, AWorkerRegistersGetsItsSettingsAndTimeAndIsLoggedUntilTheStop) {
  home_.AddStation("E2E-SYNC", true);
  auto server = home_.Start();
  auto synced = Register("E2E-SYNC", true);
  EXPECT_TRUE(home_.WaitForLog("E2E-SYNC", "Nawiązano połączenie."));
  synced->Send(BuildTimeRequest());
  // Register() has already taken the time packet sent at registration, so this one answers the
  // explicit request.
  auto time = synced->Receive();
  ASSERT_EQ(time.packet.Kind(), qpiTime);
  EXPECT_GE(ReadTimeAnswer(time.packet).year, 2024);
  EXPECT_TRUE(home_.WaitForLog("E2E-SYNC", "Synchronizacja czasu."));

  auto fresh = Register("NOWA-STACJA", false);  // a new row has no time sync
  EXPECT_TRUE(home_.WaitForLog("NOWA-STACJA", "Nawiązano połączenie."));
  // The test never added this station, so its row must come from the registration itself.
  EXPECT_TRUE(home_.StationExists("NOWA-STACJA"));
  fresh->Send(BuildWorkerMessage({"Kopia zakończona z ostrzeżeniami.", 3000}));
  EXPECT_TRUE(home_.WaitForLog("NOWA-STACJA", "Kopia zakończona z ostrzeżeniami."));
  // In the foreground every event also goes to standard error.
  EXPECT_TRUE(server->WaitForOutput("[E2E-SYNC] 2000: Nawiązano połączenie."));
  EXPECT_TRUE(server->WaitForOutput("[NOWA-STACJA] 3000: Kopia zakończona z ostrzeżeniami."));
  EXPECT_TRUE(fs::Status(home_ / kRunMarkerName).has_value());

  // Stop() would give 128 + SIGTERM if the signal had killed the process; 0 shows that the server
  // handled it and ended by itself.
  EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Output();
  EXPECT_TRUE(synced->WaitForClose());
  // Both clients are still connected when the server stops, so the stop itself must log one
  // disconnection for each station.
  EXPECT_EQ(home_.CountLog("E2E-SYNC", "Rozłączenie."), 1u);
  EXPECT_EQ(home_.CountLog("NOWA-STACJA", "Rozłączenie."), 1u);
  EXPECT_EQ(home_.CountLog("*SERWER*", "Zatrzymanie serwera."), 1u);
  EXPECT_EQ(home_.CountLog("*SERWER*", "Zamknięcie programu."), 1u);
  EXPECT_FALSE(fs::Status(home_ / kRunMarkerName).has_value());
}

TEST_F(ServerEndToEnd, DamagedPacketsAreLoggedUnderTheAddressAndTheConnectionClosed) {
  auto server = home_.Start();
  {
    TestClient client(home_.Port());
    // Read as a little-endian number these bytes are 4, and nothing follows them. No station has
    // registered on this connection, so the row is filed under the peer's address.
    std::vector<uint8_t> four{4, 0, 0, 0};
    client.SendBytes(four);
    EXPECT_TRUE(client.WaitForClose());
  }
  EXPECT_TRUE(home_.WaitForLog("127.0.0.1",
                               "[TCPEXEC] Rozmiar odebranego pakietu jest mniejszy niż 4 bajty."));
  {
    auto client = Register("E2E-BROKEN", false);
    TKtPacket message = BuildWorkerMessage({"abc", 2000});
    std::vector<uint8_t> broken(message.Bytes().begin(), message.Bytes().end());
    // "abc" has three bytes and the length now says two. The packet's total size is unchanged, so
    // it arrives whole and only its inner structure is wrong.
    StoreLE<int32_t>(broken.data() + 12, 2);  // the first item claims one byte less than it has
    client->SendBytes(broken);
    EXPECT_TRUE(client->WaitForClose());
  }
  // The expected size can be taken from an undamaged copy, because the damage overwrote four bytes
  // in place.
  EXPECT_TRUE(home_.WaitForLog(
      "E2E-BROKEN", FormatText("Odebrano uszkodzony pakiet. Rozmiar: %D",
                               {static_cast<int>(BuildWorkerMessage({"abc", 2000}).Size())})));
  EXPECT_TRUE(home_.WaitForLog("E2E-BROKEN", "Rozłączenie."));
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(ServerEndToEnd, ANewConnectionOfTheSameStationReplacesTheOldOne) {
  auto server = home_.Start();
  auto first = Register("E2E-TWICE", false);
  EXPECT_TRUE(home_.WaitForLog("E2E-TWICE", "Nawiązano połączenie."));
  // The lower-case spelling must lead to the same station, or the first connection would stay
  // open.
  auto second = Register("e2e-twice", false);
  EXPECT_TRUE(first->WaitForClose());
  EXPECT_TRUE(home_.WaitForLog(
      "E2E-TWICE", "Nastąpiło ponowne połączenie. Aktualne połączenie zostaje przerwane."));
  second->Send(BuildWorkerMessage({"nadal połączona", 2000}));
  EXPECT_TRUE(home_.WaitForLog("E2E-TWICE", "nadal połączona"));
  // The logged message shows that the second connection works after the takeover. The replaced one
  // has its own text in the log, so the single disconnection row appears only when the server
  // stops.
  EXPECT_EQ(home_.CountLog("E2E-TWICE", "Rozłączenie."), 0u);
  EXPECT_EQ(server->Stop(), 0);
  EXPECT_EQ(home_.CountLog("E2E-TWICE", "Rozłączenie."), 1u);
}

TEST_F(ServerEndToEnd, AnUnexpectedEndOrTheSwitchMakeTheStartRepairTheCatalog) {
  const std::string unexpected = "Poprzednie zamknięcie programu było nieoczekiwane";
  auto crashed = home_.Start();
  // SIGKILL cannot be handled, so the server has no chance to remove its run marker; the exit code
  // is 128 + 9 = 137.
  EXPECT_EQ(crashed->Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(fs::Status(home_ / kRunMarkerName).has_value());
  auto after_crash = home_.Start();
  // The output is searched without waiting, so the repair text must already be there when Start()
  // returns.
  EXPECT_NE(after_crash->Output().find("  Naprawianie bazy danych..."), std::string::npos);
  EXPECT_TRUE(home_.WaitForLog("*SERWER*", unexpected));
  EXPECT_EQ(after_crash->Stop(SIGINT), 0);

  // The previous run ended in order, so this repair can only be due to the switch.
  auto asked = home_.Start({"/RepairDB"});
  EXPECT_NE(asked->Output().find("  Naprawianie bazy danych..."), std::string::npos);
  EXPECT_EQ(asked->Stop(), 0);
  auto clean = home_.Start();
  EXPECT_EQ(clean->Output().find("Naprawianie"), std::string::npos);
  EXPECT_EQ(clean->Stop(), 0);
  // Of the three starts after the kill, just the first may report an unexpected end.
  EXPECT_EQ(home_.CountLog("*SERWER*", unexpected), 1u);
}

TEST_F(ServerEndToEnd, OnlyOneServerRunsOnAHome) {
  auto server = home_.Start();
  // Built directly, since home_.Start() would wait for a start text that a refused process must
  // not reach.
  ServerProcess second(home_.Path());
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Output().find("VTX Server jest już uruchomiony."), std::string::npos);
  EXPECT_TRUE(fs::Status(home_ / kRunMarkerName).has_value());  // the first one's
  EXPECT_EQ(server->Stop(), 0);
}

TEST_F(ServerEndToEnd, StartFailuresEndTheProgram) {
  // Occupies the port from the home's VTXServer.ini, so the server's own listen fails.
  Socket blocker = ListenTcp("127.0.0.1", home_.Port());
  ServerProcess busy_port(home_.Path());
  EXPECT_EQ(busy_port.Wait(), 1);
  blocker.Close();
  EXPECT_NE(busy_port.Output().find("Błąd podczas uruchamiania serwera TCP. Powód: "),
            std::string::npos)
      << busy_port.Output();
  // A marker left by a failed start would make the next start look like one after a crash.
  EXPECT_FALSE(fs::Status(home_ / kRunMarkerName).has_value());

  // This home has settings but no catalog. The blocker is closed by now, so the port is not what
  // stops the start.
  testing::TempFolder empty;
  std::ofstream(empty / "VTXServer.ini") << "[Server]\nPort=" << home_.Port() << "\n";
  ServerProcess no_catalog(empty.Path());
  EXPECT_EQ(no_catalog.Wait(), 1);
  EXPECT_NE(no_catalog.Output().find("BŁĄD KRYTYCZNY"), std::string::npos) << no_catalog.Output();
}

}  // namespace
}  // namespace vtx
