// The user on this computer that owns the other end of a TCP connection, as the kernel's
// table of connections (/proc/net/tcp and /proc/net/tcp6) lists it: a connection from this
// computer can then be trusted as far as that user is, as a local socket's peer is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vtx {

// The owner of the socket whose own end is peer_address:peer_port and whose other end is
// local_address:local_port (numeric addresses, IPv4 or IPv6). Nothing when the table lists no
// such socket: the connection came from another computer or has ended.
std::optional<uid_t> TcpPeerUser(const std::string& peer_address, uint16_t peer_port,
                                 const std::string& local_address, uint16_t local_port);

// The program's own user or root.
bool OwnUserOrRoot(uid_t user);

}  // namespace vtx
