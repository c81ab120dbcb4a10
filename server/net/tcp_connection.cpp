/*
 * Moves bytes between a socket and the threads that read, write and close it, and slows each
 * direction to a limit. A read or send goes first and is then charged to that direction's
 * throttle, whose answer Pace waits out. closed_ is the shared signal: Close sets it once, shuts
 * the socket down and wakes waiting threads, while reads and writes use it to tell a deliberate
 * end from a failure.
 */
#include "server/net/tcp_connection.h"

#include <cerrno>

#include "server/net/net_errors.h"

namespace vtx {
namespace {

constexpr char kReadFailedText[] = "Błąd odczytu z gniazda.";
constexpr char kWriteFailedText[] = "Błąd zapisu do gniazda.";

}  // namespace

bool ESocketError::ConnectionDropped() const {
  return Error() == ECONNRESET || Error() == ECONNABORTED;
}

// ---- BandwidthThrottle ----------------------------------------------------------------

void BandwidthThrottle::SetLimit(int64_t bits_per_second) {
  std::lock_guard guard(lock_);
  bits_per_second_ = bits_per_second > 0 ? bits_per_second : 0;
}

int64_t BandwidthThrottle::Limit() const {
  std::lock_guard guard(lock_);
  return bits_per_second_;
}

BandwidthThrottle::Clock::duration BandwidthThrottle::Account(size_t bytes, Clock::time_point now) {
  std::lock_guard guard(lock_);
  if (bits_per_second_ == 0) return Clock::duration::zero();
  auto cost = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(bytes) * 8.0 / static_cast<double>(bits_per_second_)));
  // next_free_ is the time by which the bytes accounted so far are paid for. At 4096000 bits per
  // second, 512000 bytes cost 1 s and a second call at the same `now` gets 2 s; after a pause, the
  // max with `now` drops the unused time.
  next_free_ = std::max(next_free_, now) + cost;
  return next_free_ > now ? next_free_ - now : Clock::duration::zero();
}

// ---- TcpConnection --------------------------------------------------------------------

TcpConnection::TcpConnection(Socket socket, std::string peer_address)
    : socket_(std::move(socket)), peer_address_(std::move(peer_address)) {}

TcpConnection::~TcpConnection() = default;

void TcpConnection::Pace(BandwidthThrottle& throttle, size_t bytes) {
  auto wait = throttle.Account(bytes, BandwidthThrottle::Clock::now());
  if (wait <= BandwidthThrottle::Clock::duration::zero()) return;
  std::unique_lock guard(pace_lock_);
  pace_wake_.wait_for(guard, wait, [this] { return closed_.load(); });
}

size_t TcpConnection::ReadSome(void* buffer, size_t size) {
  if (closed_.load()) return 0;
  size_t got = 0;
  try {
    got = socket_.ReceiveSome(buffer, size, kReadFailedText);
  } catch (const ENetworkError& error) {
    // Closing from another thread makes the read fail; that is the end, not a fault.
    if (closed_.load()) return 0;
    throw ESocketError(error.Error(), error.what());
  }
  // Waiting before the data is returned delays the next read, so TCP's own flow control slows the
  // peer.
  if (got > 0) Pace(read_throttle_, got);
  return got;
}

bool TcpConnection::WaitReadable(std::chrono::milliseconds wait) const {
  return closed_.load() || socket_.WaitReadable(wait);
}

size_t TcpConnection::SendPiece(std::span<const uint8_t> bytes) {
  try {
    return socket_.SendSome(bytes.data(), bytes.size(), kWriteFailedText);
  } catch (const ENetworkError& error) {
    // EPIPE means the stream is already shut for writing, so it counts as closed, like a failure
    // after Close from another thread.
    if (error.Error() == EPIPE || closed_.load()) throw EConnectionClosed();
    throw ESocketError(error.Error(), error.what());
  }
}

void TcpConnection::Write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (closed_.load()) throw EConnectionClosed();
    const size_t sent = SendPiece(bytes);
    Pace(write_throttle_, sent);
    bytes = bytes.subspan(sent);
  }
}

void TcpConnection::Close() noexcept {
  {
    // Without the lock, closed_ could change between Pace's test and its sleep, and the
    // notification would be missed.
    std::lock_guard guard(pace_lock_);
    if (closed_.exchange(true)) return;
  }
  socket_.Shutdown();
  pace_wake_.notify_all();
}

void TcpConnection::SetThrottle(int64_t bits_per_second) {
  read_throttle_.SetLimit(bits_per_second);
  write_throttle_.SetLimit(bits_per_second);
}

}  // namespace vtx
