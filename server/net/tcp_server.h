// The listener: accepts worker connections and runs each on a thread of its own until the
// connection ends or the server stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "server/net/tcp_connection.h"

namespace vtx {

inline constexpr uint16_t kDefaultServerPort = 4531;
inline constexpr size_t kDefaultMaxConnections = 2000;
inline constexpr size_t kDefaultMaxUnregisteredConnections = 64;

// How many connections the listener serves at once. A connection over a limit is closed right
// after it is accepted, before it gets a thread, so a flood of them costs next to nothing.
struct TcpServerLimits {
  size_t max_connections = kDefaultMaxConnections;
  // Connections that have not registered yet (TcpConnection::Registered).
  size_t max_unregistered = kDefaultMaxUnregisteredConnections;
  // Told about each refused connection on the accepting thread, which it must not hold up.
  std::function<void(const std::string& peer_address)> on_refused;
};

class TcpServer {
 public:
  // Runs on the connection's own thread; the stop token is set when the server stops.
  using ConnectionHandler =
      std::function<void(const std::shared_ptr<TcpConnection>& connection, std::stop_token stop)>;

  explicit TcpServer(ConnectionHandler handler, TcpServerLimits limits = {});
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Listens on `address` (empty: every local address) and `port` (0: any free port). Raises
  // EOSError with the system's reason.
  void Start(const std::string& address, uint16_t port);
  // Stops accepting and asks every connection to end, without waiting for them.
  void RequestStop();
  // Waits up to `timeout` for the connection threads to end; true when none is left.
  bool WaitForConnections(std::chrono::milliseconds timeout);
  // RequestStop, then waits for every connection thread.
  void Stop();

  bool Active() const { return active_.load(); }
  // The port actually listened on.
  uint16_t Port() const { return port_.load(); }
  // Connection threads still running.
  size_t ConnectionCount();

 private:
  struct Entry {
    std::shared_ptr<TcpConnection> connection;
    std::atomic<bool> done{false};
    std::jthread thread;
  };

  void AcceptLoop(std::stop_token stop);
  // True when a new connection would exceed a limit.
  bool OverLimit();
  void Refuse(const std::string& peer_address);
  void Launch(Socket socket, std::string peer_address);
  void ReapFinished();

  const ConnectionHandler handler_;
  const TcpServerLimits limits_;
  Socket listener_;
  std::atomic<bool> active_{false};
  std::atomic<uint16_t> port_{0};
  std::jthread acceptor_;
  std::mutex lock_;
  std::list<std::unique_ptr<Entry>> entries_;
};

}  // namespace vtx
