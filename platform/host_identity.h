// What this computer is called on the network and where it can be reached: the server shows
// both once its TCP server has started.
#pragma once

#include <string>
#include <vector>

namespace vtx {

// The host name; empty when the system does not tell it.
std::string ComputerName();

// The IPv4 addresses of the interfaces that are up, loopback left out, in the system's order
// and each once; the loopback address when no other interface has one.
std::vector<std::string> LocalAddresses();

}  // namespace vtx
