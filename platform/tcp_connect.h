// Opening TCP connections. A connection attempt waits as long as the system lets it, but a stop
// request ends it within a fraction of a second.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "base/errors.h"
#include "platform/file_io.h"

namespace vtx {

// A failure of the network: the connection could not be made, was reset or has been closed.
class ENetworkError : public EOSError {
 public:
  using EOSError::EOSError;
};

// Connects to host:port (a name or an address, IPv4 or IPv6); the descriptor is blocking again
// once connected. Raises ENetworkError with the system's reason, also when `stop` is requested.
fs::UniqueFd ConnectTcp(const std::string& host, int32_t port, std::stop_token stop = {});

// Ends both directions of a connected socket so that a thread blocked on it returns; the
// descriptor stays open for its owner to close.
void ShutdownSocket(int fd) noexcept;

}  // namespace vtx
