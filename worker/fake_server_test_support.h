// A stand-in for VTXServer in tests: a listener on 127.0.0.1 that speaks packets. Every wait
// has a limit, so a test that does not get what it waits for fails instead of hanging.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "common/packets/packet.h"
#include "common/packets/packet_kinds.h"
#include "common/packets/packet_stream.h"
#include "platform/socket.h"

namespace vtx::testing {

inline constexpr int kFakeServerWaitMs = 20000;
inline constexpr char kFakeServerFailureText[] = "Serwer testowy: błąd połączenia.";

// One accepted connection.
class FakeConnection {
 public:
  explicit FakeConnection(Socket socket) : socket_(std::move(socket)) {}

  // The next packet, or nothing when the peer closed the connection or nothing came in time.
  std::optional<TKtPacket> Receive(int wait_ms = kFakeServerWaitMs) {
    if (!socket_.WaitReadable(std::chrono::milliseconds(wait_ms))) return std::nullopt;
    SocketByteSource source(socket_.Get());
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

  // A peer that has gone ends the sending quietly: the test looks at what arrived.
  void SendRaw(std::span<const uint8_t> bytes) {
    try {
      socket_.SendAll(bytes, kFakeServerFailureText);
    } catch (const EOSError&) {
    }
  }

  // True when the peer has closed the connection within the wait.
  bool ClosedByPeer(int wait_ms = kFakeServerWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!socket_.WaitReadable(std::chrono::milliseconds(100))) continue;
      uint8_t byte;
      try {
        if (socket_.ReceiveSome(&byte, 1, kFakeServerFailureText) == 0) return true;
      } catch (const EOSError&) {
        return true;
      }
    }
    return false;
  }

  void Close() { socket_.Close(); }
  // The worker reads the end of the stream but can still send.
  void EndSending() { socket_.ShutdownSending(); }

  std::vector<TKtPacket> skipped;

 private:
  Socket socket_;
};

class FakeServer {
 public:
  // Listens on an ephemeral port, or on `port` (to come back where a worker looks for it).
  explicit FakeServer(uint16_t port = 0) { Listen(port); }

  uint16_t Port() const { return port_; }
  bool Listening() const { return listener_.Valid(); }

  std::optional<FakeConnection> Accept(int wait_ms = kFakeServerWaitMs) {
    auto accepted = listener_.Accept(std::chrono::milliseconds(wait_ms));
    if (!accepted) return std::nullopt;
    return FakeConnection(std::move(accepted->socket));
  }

  void StopListening() { listener_.Close(); }
  // A port that cannot be listened on leaves the server not listening, for the test to see.
  void Listen(uint16_t port) {
    try {
      listener_ = ListenTcp("127.0.0.1", port);
    } catch (const EOSError&) {
      listener_.Close();
      return;
    }
    port_ = listener_.LocalPort();
  }

 private:
  Socket listener_;
  uint16_t port_ = 0;
};

}  // namespace vtx::testing
