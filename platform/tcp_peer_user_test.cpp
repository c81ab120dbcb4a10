#include "platform/tcp_peer_user.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include "platform/socket.h"

namespace vtx {
namespace {

uint16_t OwnPort(const Socket& socket) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

TEST(TcpPeerUser, AConnectionFromThisProgramBelongsToItsUser) {
  Socket listener = ListenTcp("127.0.0.1", 0);
  Socket client = ConnectTcp("127.0.0.1", listener.LocalPort());
  std::optional<AcceptedConnection> accepted = listener.Accept(std::chrono::seconds(5));
  ASSERT_TRUE(accepted);
  const uint16_t client_port = OwnPort(client);
  EXPECT_EQ(TcpPeerUser("127.0.0.1", client_port, "127.0.0.1", listener.LocalPort()), ::geteuid());
  EXPECT_TRUE(OwnUserOrRoot(::geteuid()));
  // Another port pair, or an address the table cannot hold, names no connection.
  EXPECT_FALSE(TcpPeerUser("127.0.0.1", client_port, "127.0.0.1", client_port));
  EXPECT_FALSE(TcpPeerUser("127.0.0.2", client_port, "127.0.0.1", listener.LocalPort()));
  EXPECT_FALSE(TcpPeerUser("localhost", client_port, "127.0.0.1", listener.LocalPort()));
}

}  // namespace
}  // namespace vtx
