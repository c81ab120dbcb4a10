#include "server/net/tcp_connection.h"

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include "server/net/net_errors.h"

namespace vtx {

bool ESocketError::ConnectionDropped() const {
  return Error() == ECONNRESET || Error() == ECONNABORTED;
}

// ---- TBandwidthThrottle ----------------------------------------------------------------

void TBandwidthThrottle::SetLimit(int64_t bits_per_second) {
  std::lock_guard guard(lock_);
  bits_per_second_ = bits_per_second > 0 ? bits_per_second : 0;
}

int64_t TBandwidthThrottle::Limit() const {
  std::lock_guard guard(lock_);
  return bits_per_second_;
}

TBandwidthThrottle::Clock::duration TBandwidthThrottle::Account(size_t bytes,
                                                                Clock::time_point now) {
  std::lock_guard guard(lock_);
  if (bits_per_second_ == 0) return Clock::duration::zero();
  auto cost = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(bytes) * 8.0 / static_cast<double>(bits_per_second_)));
  next_free_ = std::max(next_free_, now) + cost;
  return next_free_ > now ? next_free_ - now : Clock::duration::zero();
}

// ---- TTcpConnection --------------------------------------------------------------------

TTcpConnection::TTcpConnection(int fd, std::string peer_address)
    : fd_(fd), peer_address_(std::move(peer_address)) {}

TTcpConnection::~TTcpConnection() {
  ::close(fd_);
}

void TTcpConnection::Pace(TBandwidthThrottle& throttle, size_t bytes) {
  auto wait = throttle.Account(bytes, TBandwidthThrottle::Clock::now());
  if (wait <= TBandwidthThrottle::Clock::duration::zero()) return;
  std::unique_lock guard(pace_lock_);
  pace_wake_.wait_for(guard, wait, [this] { return closed_.load(); });
}

size_t TTcpConnection::ReadSome(void* buffer, size_t size) {
  while (!closed_.load()) {
    ssize_t got = ::recv(fd_, buffer, size, 0);
    if (got > 0) {
      Pace(read_throttle_, static_cast<size_t>(got));
      return static_cast<size_t>(got);
    }
    if (got == 0) return 0;
    if (errno == EINTR) continue;
    if (closed_.load()) return 0;
    throw ESocketError(errno, "Błąd odczytu z gniazda. Powód: " + SystemErrorText(errno));
  }
  return 0;
}

void TTcpConnection::Write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (closed_.load()) throw EConnectionClosed();
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE || closed_.load()) throw EConnectionClosed();
      throw ESocketError(errno, "Błąd zapisu do gniazda. Powód: " + SystemErrorText(errno));
    }
    Pace(write_throttle_, static_cast<size_t>(sent));
    bytes = bytes.subspan(static_cast<size_t>(sent));
  }
}

void TTcpConnection::Close() noexcept {
  {
    std::lock_guard guard(pace_lock_);
    if (closed_.exchange(true)) return;
  }
  ::shutdown(fd_, SHUT_RDWR);
  pace_wake_.notify_all();
}

void TTcpConnection::SetThrottle(int64_t bits_per_second) {
  read_throttle_.SetLimit(bits_per_second);
  write_throttle_.SetLimit(bits_per_second);
}

}  // namespace vtx
