// A TCP port on 127.0.0.1 that nothing listens on at the moment, for a server started by a test
// or a benchmark.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace vtx::testing {

// The system picks the port; it is free again once the listener closes.
inline uint16_t FreePort() {
  return ListenTcp("127.0.0.1", 0).LocalPort();
}

}  // namespace vtx::testing
