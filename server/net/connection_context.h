// The work of one connection's thread: read packets, check them, hand each to the handler of
// its kind, and answer every failure as the failure table says (log it, count it, close the
// connection or go on). The handlers of registration, time, messages, folder listings and
// remote command output live here; the packets of backup jobs and worker upgrades are routed
// to handlers that their modules add.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/packets/packet.h"
#include "common/packets/packet_stream.h"
#include "server/net/error_rate_limiter.h"
#include "server/net/notification_bus.h"
#include "server/net/tcp_connection.h"
#include "server/net/transfer_counter.h"
#include "server/net/worker_peer.h"

namespace vtx {

class TConnectionContext;

// The largest packet a connection may send before it registers: the registration carries two
// short texts, and an unknown peer must not make the server set aside a large buffer.
inline constexpr int32_t kMaxUnregisteredPacketSize = 64 * 1024;
inline constexpr std::chrono::milliseconds kDefaultRegistrationTimeout{10000};
inline constexpr std::chrono::milliseconds kDefaultPacketGapTimeout{60000};

// What a packet's handler is and when it may run.
struct PacketRoute {
  // The failure raised when the connection has no registered peer; empty: none is needed.
  std::string missing_peer_text;
  std::function<void(TConnectionContext& context, const TKtPacket& packet)> handler;
};

// What all connection threads share.
struct ConnectionServices {
  TWorkerPeerList& peers;
  NotificationBus& bus;
  TTransfCounter& counter;
  // Creates a catalog access object for the calling thread.
  StationCatalogFactory catalogs;
  // Writes a log event under a name that is not a registered station: the IP address of a
  // connection without a worker. Synchronised with the server's own logging.
  std::function<void(const std::string& name, int32_t level, const std::string& text)>
      log_unregistered;
  // Tells about a log event that could not be written at all (the catalog failed).
  std::function<void(const std::string& name, const std::string& text, const std::string& why)>
      report_lost_event;
  // Sends a worker upgrade when one is due; true when it did (then nothing else is sent).
  std::function<bool(TConnectionContext& context, TWorkerPeer& peer)> offer_upgrade;
  // The worker's connection ended for good (it was not replaced by a new one of the worker).
  std::function<void(TWorkerPeer& peer)> connection_ended = {};
  // Handlers that other modules add (backup data, backup end, shutdown, worker version).
  std::map<int32_t, PacketRoute> routes;
  // Counts received bytes per peer for the console's read speed (not in service mode).
  bool application_mode = true;
  // The largest packet accepted; a longer length prefix is a damaged packet.
  int32_t max_packet_size = kDefaultMaxPacketSize;
  // How long a connection that has not registered may take over a whole packet.
  std::chrono::milliseconds registration_timeout = kDefaultRegistrationTimeout;
  // How long the bytes of a packet that has begun may keep the reader waiting for the next.
  std::chrono::milliseconds packet_gap_timeout = kDefaultPacketGapTimeout;
  // Holds back repeated lines about a connection without a worker; none: every line is written.
  RepeatedLogLimiter* repeated_logs = nullptr;
};

class TConnectionContext {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kThrottleRefresh{10000};

  TConnectionContext(ConnectionServices& services, std::shared_ptr<TcpConnection> connection);
  ~TConnectionContext();

  // The read loop; returns when the connection ended or the thread was told to stop.
  void Run(std::stop_token stop);

  ConnectionServices& Services() { return services_; }
  TcpConnection& Connection() { return *connection_; }
  const WorkerPeerRef& Peer() const { return peer_; }
  // Writes a log event as the peer, or under the connection's IP address without one.
  void Log(int32_t level, const std::string& text);
  // Stops the loop after the current packet.
  void RequestStop() { stop_requested_ = true; }
  bool CriticalFailure() const { return critical_failure_; }
  void SetCriticalFailure() { critical_failure_ = true; }

 private:
  bool HandleNext(std::stop_token stop);
  void ReadAndDispatch(std::stop_token stop);
  TKtPacket ReadChecked(std::stop_token stop);
  void Dispatch(const TKtPacket& packet);
  void AfterHandler(int32_t total_length);
  void RefreshThrottle();
  void CountError();
  void TearDown();

  void OnRegistration(const TKtPacket& packet);
  void OnMessage(const TKtPacket& packet);
  void OnTime(const TKtPacket& packet);
  void OnFatList(const TKtPacket& packet);
  void OnCommandOutput(const TKtPacket& packet);
  void SendSettings();
  void SendTime();

  ConnectionServices& services_;
  std::shared_ptr<TcpConnection> connection_;
  WorkerPeerRef peer_;
  ErrorRateLimiter errors_;
  std::optional<Clock::time_point> last_throttle_;
  bool stop_requested_ = false;
  bool critical_failure_ = false;
};

// The connection handler for TcpServer: one context per connection.
std::function<void(const std::shared_ptr<TcpConnection>&, std::stop_token)> ConnectionHandler(
    ConnectionServices& services);

}  // namespace vtx
