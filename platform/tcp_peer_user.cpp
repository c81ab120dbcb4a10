#include "platform/tcp_peer_user.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vtx {
namespace {

struct Endpoint {
  bool ipv6 = false;
  std::string text;  // as the table writes it: the address's 32-bit words in hex, ":PORT"
};

// The table prints each 32-bit word of the address as the number the processor reads from its
// bytes, then the port in hex.
std::optional<Endpoint> TableForm(const std::string& address, uint16_t port) {
  unsigned char bytes[16];
  Endpoint e;
  size_t size = 4;
  if (inet_pton(AF_INET, address.c_str(), bytes) != 1) {
    if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return std::nullopt;
    e.ipv6 = true;
    size = 16;
  }
  char word[16];
  for (size_t i = 0; i < size; i += 4) {
    uint32_t value;
    std::memcpy(&value, bytes + i, 4);
    std::snprintf(word, sizeof word, "%08X", value);
    e.text += word;
  }
  std::snprintf(word, sizeof word, ":%04X", port);
  e.text += word;
  return e;
}

}  // namespace

std::optional<uid_t> TcpPeerUser(const std::string& peer_address, uint16_t peer_port,
                                 const std::string& local_address, uint16_t local_port) {
  std::optional<Endpoint> own = TableForm(peer_address, peer_port);
  std::optional<Endpoint> other = TableForm(local_address, local_port);
  if (!own || !other || own->ipv6 != other->ipv6) return std::nullopt;
  std::ifstream table(own->ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    long long uid = -1;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
      continue;
    if (local == own->text && remote == other->text && uid >= 0) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

bool OwnUserOrRoot(uid_t user) {
  return user == 0 || user == ::geteuid();
}

}  // namespace vtx
