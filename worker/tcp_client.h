// The worker's one connection to the server. Packets go out whole, one at a time (a re-entrant
// send lock), in pieces of the send buffer size; a packet that took very long to send is
// reported to the server as a sign of a slow network.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "common/packets/packet.h"
#include "common/packets/packet_errors.h"
#include "common/packets/packet_stream.h"
#include "platform/socket.h"

namespace vtx::worker {

// Milliseconds of a monotonic clock; a parameter so that tests can make time pass.
using TickSource = std::function<int64_t()>;
int64_t MonotonicTicks();

inline constexpr int64_t kSlowSendMs = 90000;
inline constexpr char kSlowTransferText[] =
    "Wykryto znaczne spowolnienie transmisji (%D B/s). Sprawdź okablowanie i urządzenia "
    "sieciowe.";

class TVTXTCPClient {
 public:
  explicit TVTXTCPClient(TickSource ticks = MonotonicTicks);
  ~TVTXTCPClient();
  TVTXTCPClient(const TVTXTCPClient&) = delete;
  TVTXTCPClient& operator=(const TVTXTCPClient&) = delete;

  void SetAddress(std::string host, int32_t port);
  void SetReadTimeout(int32_t ms) { read_timeout_ = ms; }
  int32_t ReadTimeout() const { return read_timeout_; }
  // A size below 1 would send nothing at all; it falls back to 16384.
  void SetSendBufferSize(int32_t bytes);
  size_t SendBufferSize() const { return send_buffer_size_; }

  // The send lock: held across a connect and the registration, so that it is the connection's
  // first packet, and by every send.
  std::recursive_mutex& SendLock() { return send_lock_; }

  // Closes any earlier connection and connects anew. Call with the send lock held.
  void Connect(std::stop_token stop);
  // Ends the connection from any thread: blocked reads and sends return with a network error.
  void Disconnect() noexcept;
  bool Connected() const { return connected_.load(); }

  // Reads the next packet (the session thread only). A connection closed or failed between
  // packets raises ENetworkError; the framing's other outcomes, a packet cut short among them,
  // come back for the session to judge (it may still tell the server before it disconnects).
  PacketReadResult ReceivePacket(int32_t max_size);

  // Refuses an absent packet with EKTPException "Próba wysłania pustego pakietu"; raises
  // ENetworkError when the connection fails.
  void SendPacket(const TKtPacket& packet);
  // The same without taking the lock (the caller holds it).
  void SendPacketUnlocked(const TKtPacket& packet);
  // qpiMessage; an empty text sends nothing. Never raises: false when nothing went out.
  bool SendMessage(int32_t level, const std::string& text) noexcept;

  // When the latest send began; nothing before the first one.
  std::optional<int64_t> LastSendTick() const;
  int64_t Now() const { return ticks_(); }

 private:
  void MarkBroken() noexcept;
  void CloseLocked() noexcept;

  TickSource ticks_;
  std::recursive_mutex send_lock_;
  // Guards the descriptor's value between its owner (who closes it under the send lock) and
  // Disconnect from other threads.
  mutable std::mutex fd_lock_;
  Socket socket_;
  std::atomic<bool> connected_{false};
  std::atomic<int64_t> last_send_tick_;
  std::string host_;
  int32_t port_ = 0;
  // Changed by the settings job while other jobs send.
  std::atomic<int32_t> read_timeout_{0};
  std::atomic<size_t> send_buffer_size_{16384};
};

}  // namespace vtx::worker
