#include "server/app/server_setup.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/strings.h"
#include "common/packets/packet_kinds.h"
#include "common/packets/packet_stream.h"
#include "server/net/archive_pieces.h"
#include "server/net/tcp_server.h"

namespace vtx {
namespace {

constexpr char kSectionServer[] = "Server";
constexpr char kKeyListenAddress[] = "ListenAddress";
constexpr char kKeyPort[] = "Port";
constexpr char kKeyMaxPacketSize[] = "MaxPacketSize";
constexpr char kKeyMaxArchiveSize[] = "MaxArchiveSize";
constexpr char kKeyHelpUrl[] = "HelpUrl";
// The console serves the help pages.
constexpr char kDefaultHelpUrl[] = "http://127.0.0.1:4532/pomoc";

}  // namespace

ServerSwitches ParseServerSwitches(const systemd::CommandSwitches& switches) {
  ServerSwitches s;
  s.install = switches.Has("INSTALL");
  s.uninstall = switches.Has("UNINSTALL");
  s.silent = switches.Has("SILENT");
  s.force = switches.Has("FORCE");
  s.start = switches.Has("START");
  s.stop = switches.Has("STOP");
  s.service = switches.Has("SERVICE");
  s.new_version = switches.Has("NEWVER");
  s.repair_db = switches.Has("REPAIRDB");
  s.compact_db = switches.Has("COMPACTDB");
  return s;
}

std::string ServerHome() {
  const char* home = std::getenv(kServerHomeVariable);
  return home && *home ? std::string(home) : std::string(kDefaultServerHome);
}

ServerIni::ServerIni(const std::string& home) : ini_(JoinPath({home, kServerIniName})) {}

std::string ServerIni::ListenAddress() const {
  return ini_.ReadString(kSectionServer, kKeyListenAddress, "");
}

uint16_t ServerIni::ListenPort() const {
  int32_t port = ini_.ReadInteger(kSectionServer, kKeyPort, kDefaultServerPort);
  return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : kDefaultServerPort;
}

int32_t ServerIni::MaxPacketSize() const {
  int32_t size = ini_.ReadInteger(kSectionServer, kKeyMaxPacketSize, kDefaultMaxPacketSize);
  // A limit below the largest archive piece would refuse every backup's data as damaged.
  return size >= kLargestArchivePacket ? size : kDefaultMaxPacketSize;
}

int64_t ServerIni::MaxArchiveSize() const {
  const std::string text = Trim(ini_.ReadString(kSectionServer, kKeyMaxArchiveSize, ""));
  int64_t size = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (error != std::errc() || end != text.data() + text.size() || size <= 0)
    return kMaxArchiveOffset;
  return std::min(size, kMaxArchiveOffset);
}

std::string ServerIni::HelpUrl() const {
  return ini_.ReadString(kSectionServer, kKeyHelpUrl, kDefaultHelpUrl);
}

}  // namespace vtx
