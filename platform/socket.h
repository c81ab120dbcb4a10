// TCP sockets: listening, accepting, connecting, and moving bytes over a connection. Every
// call is repeated when a signal interrupts it, and a write to a peer that has gone raises
// instead of ending the process with SIGPIPE. Failures raise ENetworkError whose text is the
// caller's, followed by " Powód: " and the system's reason, so that each caller keeps the words
// its log has always used.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "platform/file_io.h"

namespace vtx {

// A failure of the network: the connection could not be made, was reset or has been closed.
class ENetworkError : public EOSError {
 public:
  using EOSError::EOSError;
};

// The calls on a connected socket that somebody else owns (a descriptor shared between
// threads, where only the owner may close it).
//
// Reads at least one and at most `size` bytes; 0 when the peer has ended the stream.
size_t ReceiveSome(int fd, void* buffer, size_t size, std::string_view failure_text);
// Writes at least one and at most `size` bytes and answers how many. A peer that has gone is
// ENetworkError with EPIPE.
size_t SendSome(int fd, const void* data, size_t size, std::string_view failure_text);
// Writes every byte.
void SendAll(int fd, std::span<const uint8_t> bytes, std::string_view failure_text);
// Ends both directions so that a thread blocked on the socket returns; the descriptor stays
// open for its owner to close.
void ShutdownSocket(int fd) noexcept;
// Ends the sending direction only: the peer reads the end of the stream and may still answer.
void ShutdownSocketSending(int fd) noexcept;
// True when a read would not block (data, the end of the stream, or a failure) within `wait`.
bool WaitReadable(int fd, std::chrono::milliseconds wait);

struct AcceptedConnection;

// An owned socket: closed with the object.
class Socket {
 public:
  Socket() = default;
  explicit Socket(fs::UniqueFd fd) : fd_(std::move(fd)) {}

  int Get() const { return fd_.Get(); }
  bool Valid() const { return fd_.Valid(); }
  void Close() { fd_.Reset(); }

  size_t ReceiveSome(void* buffer, size_t size, std::string_view failure_text) const {
    return vtx::ReceiveSome(Get(), buffer, size, failure_text);
  }
  size_t SendSome(const void* data, size_t size, std::string_view failure_text) const {
    return vtx::SendSome(Get(), data, size, failure_text);
  }
  void SendAll(std::span<const uint8_t> bytes, std::string_view failure_text) const {
    vtx::SendAll(Get(), bytes, failure_text);
  }
  void Shutdown() const noexcept { ShutdownSocket(Get()); }
  void ShutdownSending() const noexcept { ShutdownSocketSending(Get()); }
  bool WaitReadable(std::chrono::milliseconds wait) const { return vtx::WaitReadable(Get(), wait); }

  // Of a listening socket: the next connection within `wait`; nothing when none came, when the
  // attempt failed (the client gave up meanwhile, descriptors ran out for now) or when the
  // listener was shut down.
  std::optional<AcceptedConnection> Accept(std::chrono::milliseconds wait) const;
  // The local port the socket is bound to; 0 when the system does not say.
  uint16_t LocalPort() const;

 private:
  fs::UniqueFd fd_;
};

struct AcceptedConnection {
  Socket socket;
  std::string peer_address;  // numeric, IPv4 or IPv6
};

// Listens on `address` (empty: every local IPv4 address; a name or a numeric address) and
// `port` (0: any free port). Raises EOSError "Nie można nasłuchiwać na <address>:<port>.
// Powód: ..." with the system's reason.
Socket ListenTcp(const std::string& address, uint16_t port);

// Connects to host:port (a name or an address, IPv4 or IPv6). A stop request ends the attempt
// within a fraction of a second, and so does `timeout` when given; without one the attempt
// waits as long as the system lets it. Raises ENetworkError "Nie można połączyć się z
// <host>:<port>. Powód: ...".
Socket ConnectTcp(const std::string& host, int32_t port, std::stop_token stop = {},
                  std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Two connected local stream sockets, for moving bytes between threads of one process. Raises
// EOSError.
std::pair<Socket, Socket> ConnectedSocketPair();

// A local stream socket bound to `path`, which leaves a socket file there (the walk over the
// disk must pass such files by). Raises EOSError.
Socket BindLocalSocket(const std::string& path);

// Listens on a local stream socket at `path` that only the owner of this process (and root)
// may open: it is bound under a temporary name, made owner-only and then renamed into place,
// so that no moment exists when others could reach it. A socket file left at `path` by an
// earlier run is replaced. Raises EOSError.
Socket ListenLocal(const std::string& path);
// Connects to a local stream socket. Raises ENetworkError "Nie można połączyć się z ...".
Socket ConnectLocal(const std::string& path);
// The user id of the process at the other end of a local socket; nothing when unknown.
std::optional<uid_t> LocalPeerUser(const Socket& socket);

}  // namespace vtx
