/*
 * Exercises the listener's two limits over real loopback connections. The tests open clients one
 * at a time, wait until the server's counts show that each has been taken in, and then check which
 * client is closed and what was reported as refused.
 */
#include "server/net/tcp_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "server/net/net_test_support.h"

namespace vtx {
namespace {

using namespace std::chrono_literals;
using testing::TestClient;

// Connections are held open until the server stops; those whose client says "R" first count
// as registered.
class TcpServerLimitsTest : public ::testing::Test {
 protected:
  void StartWith(size_t max_connections, size_t max_unregistered) {
    server_ = std::make_unique<TcpServer>(
        [this](const std::shared_ptr<TcpConnection>& connection, std::stop_token stop) {
          uint8_t first = 0;
          if (connection->ReadSome(&first, 1) == 1 && first == 'R') {
            connection->MarkRegistered();
            ++registered_;
          }
          while (!stop.stop_requested() && connection->ReadSome(&first, 1) == 1) {
          }
        },
        TcpServerLimits{.max_connections = max_connections,
                        .max_unregistered = max_unregistered,
                        .on_refused = [this](const std::string& address) {
                          std::lock_guard guard(lock_);
                          refused_.push_back(address);
                        }});
    // Port 0 takes any free port, which Connect then asks the server for.
    server_->Start("127.0.0.1", 0);
  }

  std::unique_ptr<TestClient> Connect(bool registered) {
    auto client = std::make_unique<TestClient>(server_->Port());
    // Holds even for a connection the server will refuse, since the system completes the handshake
    // before the server accepts it.
    EXPECT_TRUE(client->Connected());
    const uint8_t first = registered ? 'R' : 'U';
    client->SendBytes({&first, 1});
    return client;
  }

  bool WaitForRegistered(int count) {
    // Up to 500 rounds of 10 ms, so a count that never comes fails after about 5 s.
    for (int i = 0; i < 500; ++i) {
      if (registered_.load() == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  bool WaitForConnectionCount(size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (server_->ConnectionCount() == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::vector<std::string> Refused() {
    std::lock_guard guard(lock_);
    return refused_;
  }

  std::atomic<int> registered_{0};
  std::mutex lock_;
  std::vector<std::string> refused_;
  // Declared last so that it is destroyed first: its threads use the members above until they are
  // joined.
  std::unique_ptr<TcpServer> server_;
};

TEST_F(TcpServerLimitsTest, ConnectionsBeyondTheUnregisteredLimitAreClosedAtOnce) {
  StartWith(100, 2);
  auto first = Connect(false);
  auto second = Connect(false);
  ASSERT_TRUE(WaitForConnectionCount(2));
  auto third = Connect(false);
  EXPECT_TRUE(third->WaitForClose());
  EXPECT_FALSE(first->WaitForClose(100ms));
  // The refusal is reported before the socket closes, so once the client sees the close, the
  // address is already recorded.
  EXPECT_EQ(Refused(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(server_->ConnectionCount(), 2u);
}

TEST_F(TcpServerLimitsTest, RegisteredConnectionsLeaveRoomForNewOnesUpToTheTotalLimit) {
  StartWith(3, 1);
  auto first = Connect(true);
  // Without this wait the next client could arrive while the first still counts as unregistered,
  // which fills the limit of 1, and be refused.
  ASSERT_TRUE(WaitForRegistered(1));
  auto second = Connect(true);
  ASSERT_TRUE(WaitForRegistered(2));
  auto unregistered = Connect(false);
  ASSERT_TRUE(WaitForConnectionCount(3));
  auto over_total = Connect(true);
  EXPECT_TRUE(over_total->WaitForClose());
  EXPECT_FALSE(unregistered->WaitForClose(100ms));
  EXPECT_EQ(Refused().size(), 1u);
}

}  // namespace
}  // namespace vtx
