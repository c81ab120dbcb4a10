/*
 * Drives the connection handler end to end over loopback TCP, with a fake catalog behind it. A
 * test typically registers a client, sends built packets or raw bytes, and checks the answers, the
 * logged events, the bus notifications and peers_. The server's threads run beside the test, so
 * results are awaited with a time limit, or a later packet is sent whose effect proves that the
 * earlier ones were handled. Those threads read services_ by reference, so a test that changes it
 * does so before it connects.
 */
#include "server/net/connection_context.h"

#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "common/packets/packet_kinds.h"
#include "server/net/net_test_support.h"
#include "server/net/tcp_server.h"

namespace vtx {
namespace {

using namespace std::chrono_literals;
using testing::FakeCatalogStore;
using testing::TestClient;

// Only the four length bytes, little-endian and with no body: 2 << 20 gives 00 00 20 00. This is
// enough to test refusals that depend on the declared size alone.
std::vector<uint8_t> LengthPrefix(int32_t total) {
  std::vector<uint8_t> bytes(4);
  StoreLE<int32_t>(bytes.data(), total);
  return bytes;
}

// A real listener on 127.0.0.1 with the server's connection handling and a catalog in memory.
class ConnectionTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which Connect then asks for through Port().
  ConnectionTest() { server_.Start("127.0.0.1", 0); }
  // Stops the server while the store, the bus and the peer list that its threads use still exist.
  ~ConnectionTest() override { server_.Stop(); }

  std::unique_ptr<TestClient> Connect() {
    auto client = std::make_unique<TestClient>(server_.Port());
    EXPECT_TRUE(client->Connected());
    return client;
  }

  // Registers and takes the settings (and the time, when the station has it on).
  std::unique_ptr<TestClient> Register(const std::string& name) {
    auto client = Connect();
    client->Send(BuildRegistration({name, "1.0.0.1"}));
    auto settings = client->Receive();
    EXPECT_EQ(settings.status, PacketReadStatus::kOk);
    EXPECT_EQ(settings.packet.Kind(), qpiSettings);
    auto row = store_.Row(name);
    // The time packet has to be taken here; left unread, it would pass for the answer to a time
    // request that a test sends later.
    if (row && row->settings.TIMESYNC) {
      EXPECT_EQ(client->Receive().packet.Kind(), qpiTime);
    }
    return client;
  }

  bool WaitForConnectionsToEnd() { return server_.WaitForConnections(5s); }

  // Polls for up to 500 * 10 ms = 5 s, since peers come and go on the server's threads.
  bool WaitForPeers(size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (peers_.Count() == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Sends bytes before registration; answers whether the server logged the text under the
  // client's address and closed the connection.
  void ExpectRefusedUnregistered(std::span<const uint8_t> bytes, const std::string& text) {
    auto client = Connect();
    client->SendBytes(bytes);
    EXPECT_TRUE(client->WaitForClose()) << text;
    EXPECT_TRUE(store_.WaitForEvent(text, "127.0.0.1")) << text;
  }

  FakeCatalogStore store_;
  NotificationBus bus_;
  TWorkerPeerList peers_{&bus_};
  TTransfCounter counter_{250, 10};
  // Fields not named here keep their defaults, so there is no limiter for repeated lines unless a
  // test sets one. With routes empty, only the built-in kinds are known.
  ConnectionServices services_{
      .peers = peers_,
      .bus = bus_,
      .counter = counter_,
      .catalogs = testing::FakeCatalogs(store_),
      .log_unregistered =
          [this](const std::string& name, int32_t level, const std::string& text) {
            store_.Log({name, level, text, "", 0});
          },
      .report_lost_event = {},
      .offer_upgrade = {},
      .routes = {},
      .application_mode = true,
      .max_packet_size = 1 << 20,
  };
  // Declared last and therefore destroyed first, before the services and the objects they refer
  // to.
  TcpServer server_{ConnectionHandler(services_)};
};

TEST_F(ConnectionTest, RegistrationLogsSendsSettingsAndTime) {
  TSettings settings;
  settings.Worker.RECONNECTINTERVAL = 1234;
  settings.Worker.COMMANDS = "ENCIPHERED";
  store_.AddStation("PC1", settings);
  // Connects by hand because Register would already consume the settings and time packets that are
  // examined here.
  auto client = Connect();
  client->Send(BuildRegistration({"PC1", "1.0.0.1"}));
  auto answer = client->Receive();
  ASSERT_EQ(answer.status, PacketReadStatus::kOk);
  ASSERT_EQ(answer.packet.Kind(), qpiSettings);
  auto block = answer.packet.Item(0);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->size(), 16428u);
  TWorkerSettings received = ReadSettings(answer.packet);
  EXPECT_EQ(received.RECONNECTINTERVAL, 1234);
  EXPECT_EQ(received.COMMANDS, "ENCIPHERED");
  auto time = client->Receive();
  ASSERT_EQ(time.packet.Kind(), qpiTime);
  EXPECT_GE(ReadTimeAnswer(time.packet).year, 2024);
  EXPECT_TRUE(store_.WaitForEvent("Nawiązano połączenie.", "PC1"));
  EXPECT_EQ(store_.CountEvents("Synchronizacja czasu."), 0u);  // not at registration
  ASSERT_TRUE(WaitForPeers(1));
  EXPECT_EQ(peers_.StateOf("PC1"), psIdle);
  EXPECT_EQ(peers_.Find("PC1")->Version(), "1.0.0.1");

  // An asked-for time goes through OnTime, which logs the event that was absent after
  // registration.
  client->Send(BuildTimeRequest());
  EXPECT_EQ(client->Receive().packet.Kind(), qpiTime);
  EXPECT_TRUE(store_.WaitForEvent("Synchronizacja czasu.", "PC1"));
}

TEST_F(ConnectionTest, NewStationGetsARowAndNoTimeWhenSyncIsOff) {
  TSettings no_sync;
  no_sync.TIMESYNC = false;
  store_.AddStation("QUIET", no_sync);
  auto client = Register("QUIET");
  client->Send(BuildTimeRequest());
  // Packets of one connection are handled in order, so once this message is in the log the time
  // request before it has been dealt with, and a missing answer is final rather than late.
  client->Send(BuildWorkerMessage({"po czasie", 2000}));
  EXPECT_TRUE(store_.WaitForEvent("po czasie", "QUIET"));
  EXPECT_EQ(client->Receive(100ms).status, PacketReadStatus::kClosed);  // nothing came
  EXPECT_EQ(store_.CountEvents("Synchronizacja czasu."), 0u);

  // No row was added for this name beforehand; registering is what creates it.
  auto fresh = Register("NEW-PC");
  EXPECT_TRUE(store_.HasStation("NEW-PC"));
}

TEST_F(ConnectionTest, WorkerMessagesAreLoggedWithTheirLevel) {
  auto client = Register("PC1");
  client->Send(BuildWorkerMessage({"Uwaga", 3000}));
  ASSERT_TRUE(store_.WaitForEvent("Uwaga", "PC1"));
  for (const auto& e : store_.Events())
    if (e.text == "Uwaga") {
      EXPECT_EQ(e.level, 3000);
      // The peer has been idle since registration, so OnMessage picks the system kind and not the
      // backup one.
      EXPECT_EQ(e.kind, 0);
    }
}

TEST_F(ConnectionTest, FramingFailuresAreLoggedUnderTheAddressAndClose) {
  const std::string too_small = "[TCPEXEC] Rozmiar odebranego pakietu jest mniejszy niż 4 bajty.";
  ExpectRefusedUnregistered(LengthPrefix(0), too_small);
  ExpectRefusedUnregistered(LengthPrefix(4), too_small);
  // A negative length falls under the same test for 4 or less, instead of being taken for a huge
  // unsigned size.
  ExpectRefusedUnregistered(LengthPrefix(-1), too_small);
  ExpectRefusedUnregistered(LengthPrefix(2 << 20), "Odebrano uszkodzony pakiet. Rozmiar: 2097152");

  TKtPacket message = BuildWorkerMessage({"abc", 2000});
  // The length prefix stays correct, so the packet arrives whole and is refused for its content;
  // the logged size is therefore that of the full buffer.
  std::vector<uint8_t> broken(message.Bytes().begin(), message.Bytes().end());
  StoreLE<int32_t>(broken.data() + 12, 4);  // item 0 claims one byte more than it has... and so on
  ExpectRefusedUnregistered(broken, FormatText("Odebrano uszkodzony pakiet. Rozmiar: %D",
                                               {static_cast<int>(broken.size())}));

  // None of these is in the built-in table and the fixture adds no routes. A packet without items
  // is 16 bytes long, which is the size expected in the text.
  for (int32_t kind : {qpiBackupFinished_E, qpiSettings, 4711}) {
    TKtPacket odd = BuildPacket(kind, {});
    ExpectRefusedUnregistered(
        odd.Bytes(),
        FormatText("[TCPEXEC] Odebrano nieznany rodzaj pakietu. Kod: %D, Rozmiar: %D", {kind, 16}));
  }
  EXPECT_EQ(peers_.Count(), 0u);
}

TEST_F(ConnectionTest, BeforeRegistrationOnlySmallPacketsAreAccepted) {
  // 65537 is one above the limit for unregistered connections but far below the fixture's general
  // limit of 1048576, so only the former can cause the refusal.
  const int32_t declared = kMaxUnregisteredPacketSize + 1;
  ExpectRefusedUnregistered(LengthPrefix(declared),
                            FormatText("Odebrano uszkodzony pakiet. Rozmiar: %D", {declared}));

  auto client = Register("PC1");
  ASSERT_TRUE(WaitForPeers(1));
  auto browser = bus_.Subscribe("browser");
  peers_.Find("PC1")->SetListingWindow("browser");
  // The text alone fills the 65536 bytes, so the whole packet exceeds the earlier limit;
  // registration must have lifted it for the listing to arrive.
  client->Send(BuildFatListAnswer({std::string(kMaxUnregisteredPacketSize, 'x')}));
  EXPECT_TRUE(browser->Queue().Pop(5s));
}

TEST_F(ConnectionTest, AnUnregisteredConnectionMustSendItsFirstPacketInTime) {
  // Takes effect although the server is already running, because ReadChecked reads the value from
  // the shared services for each packet.
  services_.registration_timeout = 300ms;
  const TKtPacket registration = BuildRegistration({"PC1", "1.0.0.1"});
  // With 0 bytes the packet never begins; with 12 it stops partway. In the second case the gap
  // timeout is still at its default of 60 s, so it is the deadline for the whole packet that
  // closes the connection.
  for (size_t sent : {size_t{0}, size_t{12}}) {
    SCOPED_TRACE(sent);
    auto client = Connect();
    client->SendBytes(registration.Bytes().first(sent));
    EXPECT_TRUE(client->WaitForClose());
  }
  EXPECT_EQ(peers_.Count(), 0u);
}

TEST_F(ConnectionTest, APacketLeftHalfwayIsDroppedAfterTheGapTimeout) {
  services_.packet_gap_timeout = 300ms;
  auto client = Register("PC1");
  const TKtPacket request = BuildTimeRequest();
  // Six bytes are the length field and two more, so the packet has begun and the gap deadline
  // runs. Had nothing been sent, a registered connection would be left waiting without a deadline.
  client->SendBytes(request.Bytes().first(6));
  EXPECT_TRUE(client->WaitForClose());
}

TEST_F(ConnectionTest, TheSameFailureFromOneAddressIsLoggedAFewTimesAndThenCounted) {
  RepeatedLogLimiter limiter;
  services_.repeated_logs = &limiter;
  const std::string too_small = "[TCPEXEC] Rozmiar odebranego pakietu jest mniejszy niż 4 bajty.";
  const int kConnections = 30;
  for (int i = 0; i < kConnections; ++i) {
    auto client = Connect();
    client->SendBytes(LengthPrefix(0));
    EXPECT_TRUE(client->WaitForClose());
  }
  // From here on no connection thread can touch limiter, which is local to the test and ends
  // before the fixture stops the server.
  ASSERT_TRUE(WaitForConnectionsToEnd());
  EXPECT_EQ(store_.CountEvents(too_small, "127.0.0.1"),
            static_cast<size_t>(RepeatedLogLimiter::kWrittenPerWindow));
  // Passing a time one window ahead closes the window without waiting for it. What remains is the
  // number of suppressed lines: 30 less those written.
  auto counts = limiter.TakeCounts(RepeatedLogLimiter::Clock::now() + RepeatedLogLimiter::kWindow);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].name, "127.0.0.1");
  EXPECT_EQ(counts[0].text,
            FormatText("%S (powtórzono %D razy)",
                       {too_small, kConnections - RepeatedLogLimiter::kWrittenPerWindow}));
}

// Dispatch refuses each of these before a handler runs. Without a peer, HandleNext logs the error
// under the address and closes.
TEST_F(ConnectionTest, PacketsThatNeedARegisteredWorkerCloseTheConnection) {
  ExpectRefusedUnregistered(BuildNoop().Bytes(),
                            "Błąd wewnętrzny QPINOOP01 - [TCPExec] Pusty wskaźnik WP.");
  ExpectRefusedUnregistered(BuildWorkerMessage({"x", 2000}).Bytes(),
                            "Błąd wewnętrzny QPIM01 - [TCPExec] Pusty wskaźnik WP.");
  ExpectRefusedUnregistered(BuildTimeRequest().Bytes(),
                            "Błąd wewnętrzny QPIT01 - [TCPExec] Pusty wskaźnik WP.");
  ExpectRefusedUnregistered(BuildExecCommand("out").Bytes(),
                            "Błąd wewnętrzny QPIEC01 - [TCPExec] Pusty wskaźnik WP.");
  ExpectRefusedUnregistered(BuildFatListAnswer({"x"}).Bytes(),
                            "Błąd wewnętrzny QPIFL01 - [TCPExec] Pusty wskaźnik WP.");
}

TEST_F(ConnectionTest, BadStationNamesAreRefusedUnderTheAddress) {
  // One character over the limit of 63. The cut in OnRegistration must leave the name longer than
  // that, or it would be shortened into an acceptable one.
  ExpectRefusedUnregistered(BuildRegistration({std::string(64, 'A'), "1.0.0.1"}).Bytes(),
                            "Błąd wewnętrzny WPC03 - Nazwa hosta dłuższa niż 63 znaki.");
  ExpectRefusedUnregistered(BuildRegistration({"../etc", "1.0.0.1"}).Bytes(),
                            "Błąd wewnętrzny WPC06 - Nazwa hosta zawiera niedozwolone znaki.");
  ExpectRefusedUnregistered(BuildRegistration({"", "1.0.0.1"}).Bytes(),
                            "Błąd wewnętrzny WPC02 - Brak nazwy hosta.");
  EXPECT_FALSE(store_.HasStation("../etc"));
  EXPECT_EQ(peers_.Count(), 0u);
}

TEST_F(ConnectionTest, ASecondRegistrationIsLoggedAndTheConnectionStays) {
  auto client = Register("PC1");
  client->Send(BuildRegistration({"OTHER", "1.0.0.1"}));
  EXPECT_TRUE(store_.WaitForEvent(
      "Błąd wewnętrzny QPISC01 - [TCPExec] Pusty wskaźnik WP - Zdublowane wywolanie połączenia.",
      "PC1"));
  // An answer to this request shows that the read loop survived the error, and OTHER having no row
  // shows that the second registration changed nothing.
  client->Send(BuildTimeRequest());
  EXPECT_EQ(client->Receive().packet.Kind(), qpiTime);
  EXPECT_FALSE(store_.HasStation("OTHER"));
}

TEST_F(ConnectionTest, ErrorsInQuickSuccessionStopTheConnection) {
  auto client = Register("PC1");
  TKtPacket twice = BuildRegistration({"PC1", "1.0.0.1"});
  // Each repeat is one counted error, and 21 sent without a pause are enough to reach the limit.
  // The loop then ends by itself, and its teardown logs the disconnection and empties the list.
  for (int i = 0; i < 21; ++i) client->Send(twice);
  EXPECT_TRUE(client->WaitForClose());
  EXPECT_TRUE(store_.WaitForEvent(
      "Automatyczne zatrzymanie wątku obsługi połączenia ze względy na przekroczenie limitu "
      "błędów.",
      "PC1"));
  EXPECT_TRUE(store_.WaitForEvent("Rozłączenie.", "PC1"));
  EXPECT_TRUE(WaitForPeers(0));
}

// Station names are matched regardless of case: Office, OFFICE and office all mean the same peer.
TEST_F(ConnectionTest, ReRegistrationClosesTheOldConnectionAndKeepsTheNewPeer) {
  auto first = Register("Office");
  ASSERT_TRUE(WaitForPeers(1));
  auto first_peer_id = peers_.Find("office")->Id();
  auto second = Register("OFFICE");
  EXPECT_TRUE(first->WaitForClose());
  EXPECT_TRUE(store_.WaitForEvent(
      "Nastąpiło ponowne połączenie. Aktualne połączenie zostaje przerwane.", "Office"));
  // Give the old connection's teardown time to finish, then the new one must still be there.
  for (int i = 0; i < 100 && server_.ConnectionCount() > 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_.ConnectionCount(), 1u);
  auto now_registered = peers_.Find("office");
  ASSERT_NE(now_registered, nullptr);
  // A different id proves that the lookup gives the second connection's peer, so the teardown of
  // the first removed only its own.
  EXPECT_NE(now_registered->Id(), first_peer_id);
  EXPECT_EQ(store_.CountEvents("Rozłączenie."), 0u);
  second->Send(BuildTimeRequest());
  EXPECT_EQ(second->Receive().packet.Kind(), qpiTime);
}

TEST_F(ConnectionTest, CommandOutputGoesToTheStationsResponseWindowOnly) {
  auto client = Register("PC1");
  client->Send(BuildExecCommand("dropped: nobody listens"));
  // Without this round trip the window below might be subscribed before the first output is
  // handled, and would then receive it.
  client->Send(BuildTimeRequest());  // its answer tells that the output was handled
  ASSERT_EQ(client->Receive().packet.Kind(), qpiTime);
  auto window = bus_.Subscribe(ResponseWindowKey("PC1"));
  // OnCommandOutput drops an empty chunk, so the first notification popped must already be the
  // text sent after it.
  client->Send(BuildExecCommand(""));
  client->Send(BuildExecCommand("Polecenie wykonane."));
  auto output = window->Queue().Pop(5s);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->number, kNotifyCommandOutput);
  EXPECT_EQ(std::string(output->data.begin(), output->data.end()), "Polecenie wykonane.");
  // param2 carries the length of the output in bytes, 19 for this text.
  EXPECT_EQ(output->param2, 19);
  EXPECT_FALSE(window->Queue().Pop(50ms));
}

TEST_F(ConnectionTest, FolderListingIsStoredForTheWaitingWindow) {
  auto client = Register("PC1");
  ASSERT_TRUE(WaitForPeers(1));
  auto browser = bus_.Subscribe("browser");
  // The peer needs to know the window before the listing arrives, as that is where the
  // notification goes.
  peers_.Find("PC1")->SetListingWindow("browser");
  client->Send(BuildFatListAnswer({"home\r\nfolder\r\n0\r\n16\r\n"}));
  auto ready = browser->Queue().Pop(5s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->number, kNotifyListing);
  // The line breaks between the fields become commas and the last one leaves nothing behind.
  EXPECT_EQ(peers_.Find("PC1")->TakeListing(), "home,folder,0,16");
}

TEST_F(ConnectionTest, ConnectionsAreAnnouncedAndStoppingTheServerEndsThem) {
  // Subscribed before the client connects, because Run posts its first notification as soon as the
  // connection's thread starts.
  auto main = bus_.Subscribe();
  auto client = Register("PC1");
  auto opened = main->Queue().Pop(5s);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->number, kNotifyConnections);
  server_.Stop();
  EXPECT_TRUE(client->WaitForClose());
  EXPECT_TRUE(store_.WaitForEvent("Rozłączenie.", "PC1"));
  // Checked without waiting: the peer leaves the list only after the disconnection is logged, so
  // this relies on Stop returning after the connection's thread has ended.
  EXPECT_EQ(peers_.Count(), 0u);
  EXPECT_FALSE(server_.Active());
}

TEST_F(ConnectionTest, ActivityIsMarkedAndTheThrottleFollowsTheStation) {
  TSettings limited;
  limited.SpeedLimit = {4000, 0.5, 0.5, slNoException};
  store_.AddStation("SLOW", limited);
  auto client = Register("SLOW");
  ASSERT_TRUE(WaitForPeers(1));
  auto peer = peers_.Find("SLOW");
  // The client can have its settings before the server reaches AfterHandler, so the mark is polled
  // for.
  for (int i = 0; i < 500 && !peer->LastActivityTick(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(peer->LastActivityTick());
  int64_t received = 0;
  // The registration packet is the only one sent, so its bytes alone must make the sum positive.
  for (int i = 0; i < 500 && received == 0; ++i) {
    received += peer->TakeBytesReceived();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(received, 0);
}

}  // namespace
}  // namespace vtx
