/*
 * Connects, sends and receives over one TCP socket that several threads may use. Two locks are
 * taken in a fixed order, send_lock_ and then fd_lock_: the first serialises connects and sends,
 * the second covers only the brief moments when the socket object is read, replaced, shut down or
 * closed. Blocking I/O runs on a copied descriptor outside fd_lock_, so Disconnect can break it
 * off. An EOSError during I/O marks the connection broken.
 */
#include "worker/tcp_client.h"

#include <cerrno>
#include <chrono>
#include <limits>

#include "base/text_format.h"
#include "common/packets/packet_errors.h"
#include "common/packets/packet_kinds.h"

namespace vtx::worker {
namespace {

// The smallest int64_t stands for no send yet, so a clock reading of 0 still counts as a real one.
constexpr int64_t kNeverSent = std::numeric_limits<int64_t>::min();
constexpr int32_t kDefaultSendBuffer = 16384;

}  // namespace

int64_t MonotonicTicks() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TVTXTCPClient::TVTXTCPClient(TickSource ticks)
    : ticks_(std::move(ticks)), last_send_tick_(kNeverSent) {}

TVTXTCPClient::~TVTXTCPClient() {
  std::lock_guard send(send_lock_);
  CloseLocked();
}

void TVTXTCPClient::SetAddress(std::string host, int32_t port) {
  host_ = std::move(host);
  port_ = port;
}

void TVTXTCPClient::SetSendBufferSize(int32_t bytes) {
  send_buffer_size_ = static_cast<size_t>(bytes >= 1 ? bytes : kDefaultSendBuffer);
}

void TVTXTCPClient::CloseLocked() noexcept {
  std::lock_guard guard(fd_lock_);
  connected_ = false;
  socket_.Close();
}

void TVTXTCPClient::Connect(std::stop_token stop) {
  std::lock_guard send(send_lock_);
  CloseLocked();
  // Runs outside fd_lock_, so a slow connect does not hold up Disconnect. If it throws, the client
  // stays closed, because CloseLocked already ran and connected_ is set only after the move.
  Socket socket = ConnectTcp(host_, port_, stop);
  std::lock_guard guard(fd_lock_);
  socket_ = std::move(socket);
  connected_ = true;
}

void TVTXTCPClient::Disconnect() noexcept {
  std::lock_guard guard(fd_lock_);
  connected_ = false;
  // Shuts down without closing: the descriptor number stays taken, so a thread still using its
  // copy cannot reach a newly opened file.
  socket_.Shutdown();
}

void TVTXTCPClient::MarkBroken() noexcept {
  Disconnect();
}

PacketReadResult TVTXTCPClient::ReceivePacket(int32_t max_size) {
  int fd;
  {
    std::lock_guard guard(fd_lock_);
    fd = socket_.Get();
  }
  if (fd < 0 || !connected_) throw ENetworkError(ENOTCONN, "Brak połączenia z serwerem.");
  SocketByteSource source(fd);
  PacketReadResult result;
  try {
    result = ReadPacket(source, max_size);
  } catch (const EOSError& error) {
    MarkBroken();
    throw ENetworkError(error.Error(), error.what());
  }
  if (result.status == PacketReadStatus::kClosed && result.total_length == 0) {
    MarkBroken();
    throw ENetworkError(ECONNRESET, "Połączenie zostało zamknięte.");
  }
  return result;
}

void TVTXTCPClient::SendPacket(const TKtPacket& packet) {
  if (packet.Absent()) throw EKTPException(kEmptyPacketSendText);
  std::lock_guard send(send_lock_);
  SendPacketUnlocked(packet);
}

void TVTXTCPClient::SendPacketUnlocked(const TKtPacket& packet) {
  if (packet.Absent()) throw EKTPException(kEmptyPacketSendText);
  int64_t started = ticks_();
  // Stored before the connection check, so a failed attempt also moves LastSendTick.
  last_send_tick_ = started;
  int fd;
  {
    std::lock_guard guard(fd_lock_);
    fd = socket_.Get();
  }
  if (fd < 0 || !connected_) throw ENetworkError(ENOTCONN, "Brak połączenia z serwerem.");
  SocketByteSink sink(fd);
  try {
    vtx::SendPacket(sink, packet, send_buffer_size_);
  } catch (const EOSError& error) {
    MarkBroken();
    throw ENetworkError(error.Error(), error.what());
  }
  int64_t elapsed = ticks_() - started;
  if (elapsed > kSlowSendMs && packet.Kind() != qpiMessage) {
    // Past 90000 ms the whole-second divisor is at least 90, so it cannot be 0. SendMessage locks
    // send_lock_ again on this thread, which needs the recursive mutex; its qpiMessage kind stops
    // a second warning.
    int64_t rate = static_cast<int64_t>(packet.Size()) / (elapsed / 1000);
    SendMessage(kLevelWarning, FormatText(kSlowTransferText, {rate}));
  }
}

bool TVTXTCPClient::SendMessage(int32_t level, const std::string& text) noexcept {
  if (text.empty()) return false;
  try {
    SendPacket(BuildWorkerMessage({text, level}));
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<int64_t> TVTXTCPClient::LastSendTick() const {
  int64_t tick = last_send_tick_.load();
  if (tick == kNeverSent) return std::nullopt;
  return tick;
}

}  // namespace vtx::worker
