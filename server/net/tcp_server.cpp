#include "server/net/tcp_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/errors.h"
#include "base/text_format.h"

namespace vtx {
namespace {

constexpr int kAcceptPollMs = 200;

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  }
  return text;
}

uint16_t BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head) freeaddrinfo(head);
  }
};

int ListenOn(const addrinfo& where) {
  int fd = socket(where.ai_family, where.ai_socktype | SOCK_CLOEXEC, where.ai_protocol);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, where.ai_addr, where.ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) return fd;
  int error = errno;
  close(fd);
  errno = error;
  return -1;
}

}  // namespace

TTcpServer::TTcpServer(ConnectionHandler handler) : handler_(std::move(handler)) {}

TTcpServer::~TTcpServer() {
  Stop();
}

void TTcpServer::Start(const std::string& address, uint16_t port) {
  if (active_.load()) return;
  addrinfo hints{};
  hints.ai_family = address.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  AddressList found;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints,
                       &found.head);
  std::string where = FormatText("%S:%D", {address.empty() ? "*" : address, port});
  if (rc != 0)
    throw EOSError(EINVAL, "Nie można nasłuchiwać na " + where + ". Powód: " + gai_strerror(rc));
  int error = EADDRNOTAVAIL;
  for (addrinfo* a = found.head; a && listen_fd_ < 0; a = a->ai_next) {
    listen_fd_ = ListenOn(*a);
    if (listen_fd_ < 0) error = errno;
  }
  if (listen_fd_ < 0) RaiseOSError(error, "Nie można nasłuchiwać na " + where + ".");
  port_.store(BoundPort(listen_fd_));
  active_.store(true);
  acceptor_ = std::jthread([this](std::stop_token stop) { AcceptLoop(stop); });
}

void TTcpServer::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    int ready = poll(&waiting, 1, kAcceptPollMs);
    ReapFinished();
    if (ready > 0) Accept();
  }
}

void TTcpServer::Accept() {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  if (fd < 0) return;  // the client gave up meanwhile, or descriptors ran out for now
  Launch(fd, AddressText(address));
}

void TTcpServer::Launch(int fd, std::string peer_address) {
  auto entry = std::make_unique<Entry>();
  entry->connection = std::make_shared<TTcpConnection>(fd, std::move(peer_address));
  Entry* raw = entry.get();
  std::lock_guard guard(lock_);
  try {
    raw->thread = std::jthread([this, raw](std::stop_token stop) {
      raw->connection->SetReaderThread(std::this_thread::get_id());
      std::stop_callback close_on_stop(stop, [raw] { raw->connection->Close(); });
      try {
        handler_(raw->connection, stop);
      } catch (...) {
        // The handler reports its own failures; nothing may escape a connection's thread.
      }
      raw->connection->Close();
      raw->done.store(true);
    });
  } catch (const std::system_error&) {
    return;  // no thread to serve it: the connection is dropped and the worker retries
  }
  entries_.push_back(std::move(entry));
}

void TTcpServer::ReapFinished() {
  std::list<std::unique_ptr<Entry>> finished;
  {
    std::lock_guard guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if ((*it)->done.load()) finished.splice(finished.end(), entries_, it);
      it = next;
    }
  }
  // Joined outside the lock: the threads have ended already, this only collects them.
  finished.clear();
}

size_t TTcpServer::ConnectionCount() {
  std::lock_guard guard(lock_);
  size_t running = 0;
  for (const auto& e : entries_)
    if (!e->done.load()) ++running;
  return running;
}

void TTcpServer::RequestStop() {
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    acceptor_.join();
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
  active_.store(false);
  std::lock_guard guard(lock_);
  for (auto& e : entries_) e->thread.request_stop();
}

bool TTcpServer::WaitForConnections(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (ConnectionCount() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ReapFinished();
  return true;
}

void TTcpServer::Stop() {
  RequestStop();
  std::list<std::unique_ptr<Entry>> all;
  {
    std::lock_guard guard(lock_);
    all.swap(entries_);
  }
  all.clear();  // each jthread joins as its entry goes
}

}  // namespace vtx
