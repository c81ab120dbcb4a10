/*
 * Resolves a host name and tries its addresses in the resolver's order until one connects.
 * ConnectTcp walks the list and hands each address to ConnectOne, which connects on a non-blocking
 * socket so that it can look at the stop token between short polls. Failures come back from
 * ConnectOne as errno values and become an ENetworkError only once ConnectTcp gives up.
 */
#include "platform/tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/text_format.h"

namespace vtx {
namespace {

constexpr int kStopPollMs = 200;

struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head) ::freeaddrinfo(head);
  }
};

[[noreturn]] void RaiseNetwork(int error, const std::string& host, int32_t port) {
  throw ENetworkError(error, FormatText("Nie można połączyć się z %S:%D. Powód: %S",
                                        {host, port, SystemErrorText(error)}));
}

bool SetBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// 0 when connected, else the errno of the failure.
int ConnectOne(const addrinfo& address, fs::UniqueFd& out, const std::stop_token& stop) {
  // Held locally until the connection is complete; on an early return the errno value is copied
  // out before the destructor of fd runs, so closing cannot change it.
  fs::UniqueFd fd(
      ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
  if (!fd.Valid()) return errno;
  if (!SetBlocking(fd.Get(), false)) return errno;
  if (::connect(fd.Get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return errno;
    while (true) {
      if (stop.stop_requested()) return ECANCELED;
      pollfd waiting{fd.Get(), POLLOUT, 0};
      int ready = ::poll(&waiting, 1, kStopPollMs);
      // A timeout (0) and an interrupting signal (EINTR) both go round again, back to the check
      // for a stop.
      if (ready < 0 && errno != EINTR) return errno;
      if (ready > 0) break;
    }
    // poll also reports a socket whose attempt has failed as ready; SO_ERROR tells the two apart,
    // 0 meaning connected.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    if (error != 0) return error;
  }
  if (!SetBlocking(fd.Get(), true)) return errno;
  int on = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  out = std::move(fd);
  return 0;
}

}  // namespace

fs::UniqueFd ConnectTcp(const std::string& host, int32_t port, std::stop_token stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  AddressList addresses;
  std::string service = std::to_string(port);
  int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses.head);
  if (resolved != 0) {
    throw ENetworkError(EHOSTUNREACH,
                        FormatText("Nie można połączyć się z %S:%D. Powód: %S",
                                   {host, port, std::string(::gai_strerror(resolved))}));
  }
  // Stands if the list is empty; otherwise the last address tried decides the reported reason.
  int error = EHOSTUNREACH;
  for (addrinfo* a = addresses.head; a; a = a->ai_next) {
    fs::UniqueFd fd;
    error = ConnectOne(*a, fd, stop);
    if (error == 0) return fd;
    // A stop concerns the whole call, so the remaining addresses are not tried.
    if (error == ECANCELED) break;
  }
  RaiseNetwork(error, host, port);
}

void ShutdownSocket(int fd) noexcept {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace vtx
