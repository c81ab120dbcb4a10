/*
 * Wraps the system's socket calls so that descriptors have owners and failures become exceptions.
 * Making a TCP socket goes through getaddrinfo and then tries the addresses found one by one; the
 * helpers for one address return an errno, and the public function raises the last one if none
 * worked. A connection is made in non-blocking mode, so that a stop request or deadline can end
 * it, and is blocking again when handed out. The free functions for moving bytes work on a
 * borrowed descriptor, and the methods of Socket forward to them. Local sockets use file paths
 * instead of addresses and share the same owner type.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text_format.h"

namespace vtx {
namespace {

// How often a connection attempt looks at its stop request.
constexpr int kStopPollMs = 200;

// Frees the resolver's list on every way out, including the exceptions thrown while it is in use.
struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head) ::freeaddrinfo(head);
  }
};

[[noreturn]] void RaiseNetwork(int error, std::string_view failure_text) {
  throw ENetworkError(error, std::string(failure_text) + " Powód: " + SystemErrorText(error));
}

// Answers as poll does: above 0 when ready, 0 when the time ran out, -1 with errno. Errors and
// hang-ups count as ready whatever events were asked for, so a positive answer does not promise
// success.
int PollOnce(int fd, short events, int wait_ms) {
  pollfd waiting{fd, events, 0};
  return ::poll(&waiting, 1, wait_ms);
}

// Never negative, because poll takes a negative time as waiting without end. Fractions are cut
// off: 0.7 ms left gives 0.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// Any family other than IPv4 and IPv6 gives an empty text.
std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  }
  return text;
}

// The result is ignored on purpose of use: a refused option does not fail the connection or the
// listener.
void SetOption(int fd, int level, int option) {
  const int on = 1;
  ::setsockopt(fd, level, option, &on, sizeof on);
}

// Changes the one flag and keeps the others. On false, errno still holds the reason for the
// caller.
bool SetBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Waits for a non-blocking connect to finish: 0 when connected, else the errno of the failure.
int FinishConnect(int fd, const std::stop_token& stop,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (true) {
    if (stop.stop_requested()) return ECANCELED;
    int wait_ms = kStopPollMs;
    if (deadline) {
      // Sleeps in slices so that the stop request is seen in time. With 450 ms left the waits are
      // about 200, 200 and 50 ms, and then the attempt ends with ETIMEDOUT.
      wait_ms = std::min(wait_ms, MillisecondsLeft(*deadline));
      if (wait_ms == 0) return ETIMEDOUT;
    }
    const int ready = PollOnce(fd, POLLOUT, wait_ms);
    // An interrupted wait goes round again, which checks the stop request and the deadline anew.
    if (ready < 0 && errno != EINTR) return errno;
    if (ready > 0) break;
  }
  // Ready for writing means that the attempt is over, not that it worked; the outcome has to be
  // fetched from SO_ERROR.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// 0 when connected, else the errno of the failure.
int ConnectOne(const addrinfo& address, Socket& out, const std::stop_token& stop,
               std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Owned from the start, so each early return below closes the descriptor. The errno is read into
  // the result before that close can change it.
  fs::UniqueFd fd(
      ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
  if (!fd.Valid()) return errno;
  if (!SetBlocking(fd.Get(), false)) return errno;
  if (::connect(fd.Get(), address.ai_addr, address.ai_addrlen) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final for
    // this address.
    if (errno != EINPROGRESS) return errno;
    if (const int error = FinishConnect(fd.Get(), stop, deadline); error != 0) return error;
  }
  // ReceiveSome and SendSome repeat only after EINTR, so on a non-blocking socket they would raise
  // EAGAIN whenever they had to wait.
  if (!SetBlocking(fd.Get(), true)) return errno;
  SetOption(fd.Get(), IPPROTO_TCP, TCP_NODELAY);
  SetOption(fd.Get(), SOL_SOCKET, SO_KEEPALIVE);
  out = Socket(std::move(fd));
  return 0;
}

// 0 when listening, else the errno of the failure.
int ListenOne(const addrinfo& where, Socket& out) {
  fs::UniqueFd fd(::socket(where.ai_family, where.ai_socktype | SOCK_CLOEXEC, where.ai_protocol));
  if (!fd.Valid()) return errno;
  // Lets a restarted program bind again while old connections on the port are still in TIME_WAIT.
  // A port with a live listener is still refused with EADDRINUSE.
  SetOption(fd.Get(), SOL_SOCKET, SO_REUSEADDR);
  if (::bind(fd.Get(), where.ai_addr, where.ai_addrlen) != 0) return errno;
  if (::listen(fd.Get(), SOMAXCONN) != 0) return errno;
  out = Socket(std::move(fd));
  return 0;
}

}  // namespace

size_t ReceiveSome(int fd, void* buffer, size_t size, std::string_view failure_text) {
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, size, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) RaiseNetwork(errno, failure_text);
  }
}

size_t SendSome(int fd, const void* data, size_t size, std::string_view failure_text) {
  for (;;) {
    // Per call rather than by ignoring SIGPIPE: the process's signal handling is not ours.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<size_t>(sent);
    if (errno != EINTR) RaiseNetwork(errno, failure_text);
  }
}

// Cuts off what was taken and sends the rest: if 4 of 10 bytes go out, the next call gets the
// remaining 6. An empty span sends nothing.
void SendAll(int fd, std::span<const uint8_t> bytes, std::string_view failure_text) {
  while (!bytes.empty())
    bytes = bytes.subspan(SendSome(fd, bytes.data(), bytes.size(), failure_text));
}

void ShutdownSocket(int fd) noexcept {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void ShutdownSocketSending(int fd) noexcept {
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

// The deadline is fixed once, so that signals cannot stretch the wait. A wait of zero still polls
// once, and a failure of poll itself gives false.
bool WaitReadable(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const int ready = PollOnce(fd, POLLIN, MillisecondsLeft(deadline));
    if (ready >= 0 || errno != EINTR) return ready > 0;
  }
}

std::optional<AcceptedConnection> Socket::Accept(std::chrono::milliseconds wait) const {
  if (!WaitReadable(wait)) return std::nullopt;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  fs::UniqueFd fd(::accept4(Get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC));
  // A listener that was shut down also counts as readable, and accept4 then fails here, which is
  // how a waiting thread gets free.
  if (!fd.Valid()) return std::nullopt;
  return AcceptedConnection{Socket(std::move(fd)), AddressText(address)};
}

// After listening on port 0 this tells which port the system chose.
uint16_t Socket::LocalPort() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

Socket ListenTcp(const std::string& address, uint16_t port) {
  addrinfo hints{};
  // With no address, AI_PASSIVE yields the wildcard address, and AF_INET keeps it to IPv4.
  hints.ai_family = address.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  AddressList found;
  const std::string service = std::to_string(port);
  const int resolved = ::getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(),
                                     &hints, &found.head);
  const std::string where = FormatText("%S:%D", {address.empty() ? "*" : address, port});
  if (resolved != 0) {
    throw EOSError(EINVAL,
                   "Nie można nasłuchiwać na " + where + ". Powód: " + ::gai_strerror(resolved));
  }
  // Reported if the list holds no address to try.
  int error = EADDRNOTAVAIL;
  for (addrinfo* a = found.head; a; a = a->ai_next) {
    Socket listener;
    error = ListenOne(*a, listener);
    // The first address that works is the one used; a name with several addresses does not get a
    // listener on each.
    if (error == 0) return listener;
  }
  RaiseOSError(error, "Nie można nasłuchiwać na " + where + ".");
}

Socket ConnectTcp(const std::string& host, int32_t port, std::stop_token stop,
                  std::optional<std::chrono::milliseconds> timeout) {
  const std::string failure_text = FormatText("Nie można połączyć się z %S:%D.", {host, port});
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  AddressList addresses;
  const std::string service = std::to_string(port);
  const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses.head);
  if (resolved != 0) {
    throw ENetworkError(EHOSTUNREACH,
                        failure_text + " Powód: " + std::string(::gai_strerror(resolved)));
  }
  // One deadline covers all addresses: with a timeout of 10 s, a first address that takes 4 s to
  // fail leaves 6 s for the others.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  int error = EHOSTUNREACH;
  for (addrinfo* a = addresses.head; a; a = a->ai_next) {
    Socket connected;
    error = ConnectOne(*a, connected, stop, deadline);
    if (error == 0) return connected;
    // A refused address leads to the next one, but a stop request or a spent deadline ends the
    // whole attempt.
    if (error == ECANCELED || (deadline && std::chrono::steady_clock::now() >= *deadline)) break;
  }
  RaiseNetwork(error, failure_text);
}

std::pair<Socket, Socket> ConnectedSocketPair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    RaiseOSError(errno, "Nie można utworzyć pary gniazd.");
  return {Socket(fs::UniqueFd(fds[0])), Socket(fs::UniqueFd(fds[1]))};
}

namespace {

sockaddr_un LocalAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the closing zero byte, which the zeroed struct supplies. With the
  // 108 bytes of Linux, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof address.sun_path)
    throw EOSError(ENAMETOOLONG, "Za długa ścieżka gniazda: " + path);
  std::copy(path.begin(), path.end(), address.sun_path);
  return address;
}

}  // namespace

Socket BindLocalSocket(const std::string& path) {
  sockaddr_un address = LocalAddress(path);
  Socket socket(fs::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  if (!socket.Valid()) RaiseOSError(errno, "Nie można utworzyć gniazda.");
  if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    RaiseOSError(errno, "Nie można utworzyć gniazda " + path + ".");
  return socket;
}

Socket ListenLocal(const std::string& path) {
  // The suffix counts towards the length limit: process id 12345 adds 10 characters, so path
  // itself may have at most 97. A leftover under this name would make bind fail, so it is removed
  // first.
  const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
  ::unlink(temporary.c_str());
  Socket socket = BindLocalSocket(temporary);
  // The order matters: rename comes last, so that whoever finds the final path meets a socket
  // already restricted and listening. Renaming the file leaves the socket bound to it.
  if (::chmod(temporary.c_str(), 0600) != 0 || ::listen(socket.Get(), 16) != 0 ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    // Kept aside because unlink may overwrite errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    RaiseOSError(error, "Nie można utworzyć gniazda " + path + ".");
  }
  return socket;
}

Socket ConnectLocal(const std::string& path) {
  sockaddr_un address = LocalAddress(path);
  Socket socket(fs::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  if (!socket.Valid() ||
      ::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw ENetworkError(errno,
                        "Nie można połączyć się z " + path + ". Powód: " + SystemErrorText(errno));
  return socket;
}

// The kernel records these credentials when the connection is made, so a later change of user at
// the other end does not show.
std::optional<uid_t> LocalPeerUser(const Socket& socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return std::nullopt;
  return credentials.uid;
}

}  // namespace vtx
