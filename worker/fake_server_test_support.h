// A stand-in for VTXServer in tests: a listener on 127.0.0.1 that speaks packets. Every wait
// has a limit, so a test that does not get what it waits for fails instead of hanging.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "common/packets/packet.h"
#include "common/packets/packet_kinds.h"
#include "common/packets/packet_stream.h"
#include "platform/file_io.h"

namespace vtx::testing {

inline constexpr int kFakeServerWaitMs = 20000;

// One accepted connection.
class FakeConnection {
 public:
  explicit FakeConnection(fs::UniqueFd fd) : fd_(std::move(fd)) {}

  // The next packet, or nothing when the peer closed the connection or nothing came in time.
  std::optional<TKtPacket> Receive(int wait_ms = kFakeServerWaitMs) {
    if (!Readable(wait_ms)) return std::nullopt;
    SocketByteSource source(fd_.Get());
    try {
      PacketReadResult read = ReadPacket(source);
      if (read.status != PacketReadStatus::kOk) return std::nullopt;
      return std::move(read.packet);
    } catch (const EOSError&) {
      return std::nullopt;
    }
  }

  // The next packet of the kind; packets of other kinds are kept in `skipped`.
  std::optional<TKtPacket> ReceiveKind(int32_t kind, int wait_ms = kFakeServerWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (true) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return std::nullopt;
      auto packet = Receive(left);
      if (!packet) return std::nullopt;
      if (packet->Kind() == kind) return packet;
      skipped.push_back(std::move(*packet));
    }
  }

  // The texts of the qpiMessage packets received so far (also those skipped).
  std::vector<std::string> MessageTexts() const {
    std::vector<std::string> texts;
    for (const auto& packet : skipped)
      if (packet.Kind() == qpiMessage) texts.push_back(ReadWorkerMessage(packet).text);
    return texts;
  }

  void Send(const TKtPacket& packet) { SendRaw(packet.Bytes()); }

  void SendRaw(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // True when the peer has closed the connection within the wait.
  bool ClosedByPeer(int wait_ms = kFakeServerWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!Readable(100)) continue;
      uint8_t byte;
      ssize_t n = ::recv(fd_.Get(), &byte, 1, 0);
      if (n <= 0) return true;
    }
    return false;
  }

  void Close() { fd_.Reset(); }

  std::vector<TKtPacket> skipped;

 private:
  bool Readable(int wait_ms) {
    pollfd p{fd_.Get(), POLLIN, 0};
    return ::poll(&p, 1, wait_ms) > 0;
  }

  fs::UniqueFd fd_;
};

class FakeServer {
 public:
  // Listens on an ephemeral port, or on `port` (to come back where a worker looks for it).
  explicit FakeServer(uint16_t port = 0) { Listen(port); }

  uint16_t Port() const { return port_; }
  bool Listening() const { return listener_.Valid(); }

  std::optional<FakeConnection> Accept(int wait_ms = kFakeServerWaitMs) {
    pollfd p{listener_.Get(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
    int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return FakeConnection(fs::UniqueFd(fd));
  }

  void StopListening() { listener_.Reset(); }
  void Listen(uint16_t port) {
    listener_ = fs::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.Get(), 16) != 0) {
      listener_.Reset();
      return;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }

 private:
  fs::UniqueFd listener_;
  uint16_t port_ = 0;
};

}  // namespace vtx::testing
