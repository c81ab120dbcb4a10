/*
 * Checks the client's sending rules, its buffer size fallback and its errors, with a FakeServer as
 * peer where a connection is needed. Those tests go step by step: set the address, connect,
 * accept, send, then receive on the server's side what was sent. An injected clock makes a quick
 * send look slow, so the warning needs no real delay.
 */
#include "worker/tcp_client.h"

#include <atomic>

#include <gtest/gtest.h>

#include "common/packets/packet_errors.h"
#include "common/packets/packet_kinds.h"
#include "worker/fake_server_test_support.h"

namespace vtx::worker {
namespace {

// A clock on which every reading is 100 s after the previous one.
TickSource CrawlingClock() {
  // A std::function needs a copyable lambda and an atomic cannot be copied, so the counter sits
  // behind a shared pointer, and copies of the clock advance together. Readings run 100000,
  // 200000, 300000.
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  return [now] { return now->fetch_add(100000) + 100000; };
}

// Each send of the no-op reads the clock twice, so it seems to take 100000 ms, above the 90000
// limit; 2064 / 100 is cut to 20.
TEST(TcpClient, SlowPacketIsFollowedByOneWarningWithTheRate) {
  testing::FakeServer server;
  TVTXTCPClient client(CrawlingClock());
  client.SetAddress("127.0.0.1", server.Port());
  client.Connect({});
  auto connection = server.Accept();
  ASSERT_TRUE(connection);
  client.SendPacket(BuildNoop());
  auto noop = connection->Receive();
  ASSERT_TRUE(noop);
  EXPECT_EQ(noop->Kind(), qpiNOOP);
  auto warning = connection->Receive();
  ASSERT_TRUE(warning);
  ASSERT_EQ(warning->Kind(), qpiMessage);
  WorkerMessage message = ReadWorkerMessage(*warning);
  // 2064 bytes in 100 s.
  EXPECT_EQ(message.text,
            "Wykryto znaczne spowolnienie transmisji (20 B/s). Sprawdź okablowanie i urządzenia "
            "sieciowe.");
  EXPECT_EQ(message.level, 3000);
  // A message never warns about itself.
  EXPECT_TRUE(client.SendMessage(2000, "tekst"));
  auto plain = connection->Receive();
  ASSERT_TRUE(plain);
  EXPECT_EQ(ReadWorkerMessage(*plain).text, "tekst");
  EXPECT_FALSE(connection->Receive(300).has_value());
}

TEST(TcpClient, EmptyThingsAreNotSent) {
  TVTXTCPClient client;
  EXPECT_FALSE(client.SendMessage(2000, ""));
  // Refused before the clock is read, as the empty text above is, so no send tick exists yet.
  EXPECT_THROW(client.SendPacket(TKtPacket()), EKTPException);
  EXPECT_FALSE(client.LastSendTick().has_value());
  // Not connected: a network error, and the attempt counts as a send.
  EXPECT_THROW(client.SendPacket(BuildNoop()), ENetworkError);
  EXPECT_TRUE(client.LastSendTick().has_value());
}

TEST(TcpClient, SendBufferSizeBelowOneFallsBackToTheDefault) {
  TVTXTCPClient client;
  client.SetSendBufferSize(0);
  EXPECT_EQ(client.SendBufferSize(), 16384u);
  client.SetSendBufferSize(7);
  EXPECT_EQ(client.SendBufferSize(), 7u);
}

TEST(TcpClient, PacketsArriveWholeInSmallPieces) {
  testing::FakeServer server;
  TVTXTCPClient client;
  client.SetAddress("127.0.0.1", server.Port());
  client.SetSendBufferSize(3);
  client.Connect({});
  auto connection = server.Accept();
  ASSERT_TRUE(connection);
  client.SendPacket(BuildRegistration({"STACJA", "1.2.3.4"}));
  auto packet = connection->Receive();
  ASSERT_TRUE(packet);
  EXPECT_EQ(ReadRegistration(*packet).station_name, "STACJA");
}

TEST(TcpClient, RefusedConnectionIsANetworkError) {
  uint16_t port;
  {
    testing::FakeServer server;
    // Only the port number outlives this block; the server is destroyed before the client tries to
    // connect.
    port = server.Port();
  }
  TVTXTCPClient client;
  client.SetAddress("127.0.0.1", port);
  EXPECT_THROW(client.Connect({}), ENetworkError);
  EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace vtx::worker
