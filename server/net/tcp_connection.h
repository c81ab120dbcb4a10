// One accepted TCP connection: the byte source its reading thread takes packets from, and the
// writes of whoever sends to the worker. Closing it from any thread wakes the reader; the
// descriptor itself is released only with the object, so a late writer never hits a reused
// descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/packets/packet_stream.h"
#include "platform/socket.h"
#include "server/net/peer_links.h"

namespace vtx {

// Paces a stream to a number of bits per second.
class BandwidthThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // 0 means unlimited.
  void SetLimit(int64_t bits_per_second);
  int64_t Limit() const;
  // Accounts `bytes` moved at `now`; answers how long the mover must wait before going on.
  Clock::duration Account(size_t bytes, Clock::time_point now);

 private:
  mutable std::mutex lock_;
  int64_t bits_per_second_ = 0;
  Clock::time_point next_free_{};
};

class TcpConnection : public IPeerConnection, public ByteSource {
 public:
  static constexpr size_t kSendBufferSize = 65536;

  TcpConnection(Socket socket, std::string peer_address);
  ~TcpConnection() override;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  const std::string& PeerAddress() const { return peer_address_; }
  void SetReaderThread(std::thread::id id) { reader_thread_.store(id); }
  bool Closed() const { return closed_.load(); }
  // Set once the worker on the other end has registered; the listener's limits tell the
  // connections that have not apart.
  void MarkRegistered() { registered_.store(true); }
  bool Registered() const { return registered_.load(); }
  // True when a read would not block (data, the end of the stream, or the connection was
  // closed); false when `wait` passed first.
  bool WaitReadable(std::chrono::milliseconds wait) const;

  // ByteSource: 0 when the connection ended or was closed; ESocketError for other failures.
  size_t ReadSome(void* buffer, size_t size) override;

  void Write(std::span<const uint8_t> bytes) override;
  size_t SendBufferSize() const override { return kSendBufferSize; }
  void Close() noexcept override;
  std::thread::id ReaderThread() const override { return reader_thread_.load(); }
  void SetThrottle(int64_t bits_per_second) override;
  int64_t Throttle() const { return read_throttle_.Limit(); }

 private:
  // Waits as the throttle says, or until the connection is closed.
  void Pace(BandwidthThrottle& throttle, size_t bytes);
  // One send call's worth of `bytes`; answers how many went.
  size_t SendPiece(std::span<const uint8_t> bytes);

  const Socket socket_;
  const std::string peer_address_;
  std::atomic<std::thread::id> reader_thread_{};
  std::atomic<bool> closed_{false};
  std::atomic<bool> registered_{false};
  BandwidthThrottle read_throttle_;
  BandwidthThrottle write_throttle_;
  std::mutex pace_lock_;
  std::condition_variable pace_wake_;
};

}  // namespace vtx
