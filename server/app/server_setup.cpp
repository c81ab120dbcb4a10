#include "server/app/server_setup.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/strings.h"
#include "common/packets/packet_kinds.h"
#include "common/packets/packet_stream.h"
#include "server/net/archive_pieces.h"
#include "server/net/connection_context.h"
#include "server/net/tcp_server.h"

namespace vtx {
namespace {

constexpr char kSectionServer[] = "Server";
constexpr char kKeyListenAddress[] = "ListenAddress";
constexpr char kKeyPort[] = "Port";
constexpr char kKeyMaxPacketSize[] = "MaxPacketSize";
constexpr char kKeyMaxConnections[] = "MaxConnections";
constexpr char kKeyMaxUnregistered[] = "MaxUnregisteredConnections";
constexpr char kKeyRegistrationTimeout[] = "RegistrationTimeout";
constexpr char kKeyPacketTimeout[] = "PacketTimeout";
constexpr char kKeyMaxArchiveSize[] = "MaxArchiveSize";
constexpr char kKeyHelpUrl[] = "HelpUrl";
constexpr char kKeyMountRoot[] = "MountRoot";
constexpr char kDefaultMountRoot[] = "/mnt/vtx";
// The console serves the help pages.
constexpr char kDefaultHelpUrl[] = "http://127.0.0.1:4532/pomoc.html";

// A count or a number of seconds that must be positive; anything else takes the default.
int32_t PositiveOr(const IniFile& ini, const char* key, int32_t fallback) {
  int32_t value = ini.ReadInteger(kSectionServer, key, fallback);
  // Zero and negative values take the fallback too: MaxConnections=0 gives 2000, not a server that
  // serves nobody.
  return value > 0 ? value : fallback;
}

// The file counts in seconds while the server works in milliseconds: PacketTimeout=20 comes back
// as 20000 ms. The fallback passes through whole seconds, so a default with a fraction of a second
// would lose it.
std::chrono::milliseconds SecondsOr(const IniFile& ini, const char* key,
                                    std::chrono::milliseconds fallback) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const auto fallback_seconds = static_cast<int32_t>(duration_cast<seconds>(fallback).count());
  return seconds(PositiveOr(ini, key, fallback_seconds));
}

}  // namespace

// The switches are copied independently, so contradictory ones can be set together; choosing among
// them is left to the user of the result.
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
  // A variable that is set but empty counts as unset; otherwise the ini path would be built on an
  // empty folder name.
  return home && *home ? std::string(home) : std::string(kDefaultServerHome);
}

ServerIni::ServerIni(const std::string& home) : ini_(JoinPath({home, kServerIniName})) {}

std::string ServerIni::ListenAddress() const {
  return ini_.ReadString(kSectionServer, kKeyListenAddress, "");
}

uint16_t ServerIni::ListenPort() const {
  int32_t port = ini_.ReadInteger(kSectionServer, kKeyPort, kDefaultServerPort);
  // The range is checked before the cast, because 70000 cast to 16 bits would quietly become port
  // 4464.
  return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : kDefaultServerPort;
}

int32_t ServerIni::MaxPacketSize() const {
  int32_t size = ini_.ReadInteger(kSectionServer, kKeyMaxPacketSize, kDefaultMaxPacketSize);
  // A limit below the largest archive piece would refuse every backup's data as damaged.
  return size >= kLargestArchivePacket ? size : kDefaultMaxPacketSize;
}

// The value is known to be positive before the cast; a -1 cast directly to size_t would become an
// enormous limit.
size_t ServerIni::MaxConnections() const {
  return static_cast<size_t>(
      PositiveOr(ini_, kKeyMaxConnections, static_cast<int32_t>(kDefaultMaxConnections)));
}

size_t ServerIni::MaxUnregisteredConnections() const {
  return static_cast<size_t>(PositiveOr(ini_, kKeyMaxUnregistered,
                                        static_cast<int32_t>(kDefaultMaxUnregisteredConnections)));
}

std::chrono::milliseconds ServerIni::RegistrationTimeout() const {
  return SecondsOr(ini_, kKeyRegistrationTimeout, kDefaultRegistrationTimeout);
}

std::chrono::milliseconds ServerIni::PacketTimeout() const {
  return SecondsOr(ini_, kKeyPacketTimeout, kDefaultPacketGapTimeout);
}

int64_t ServerIni::MaxArchiveSize() const {
  // Read as text because sizes such as 536870912000 do not fit the 32-bit integers of the other
  // keys.
  const std::string text = Trim(ini_.ReadString(kSectionServer, kKeyMaxArchiveSize, ""));
  int64_t size = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  // The whole text must be a number: "500GB" stops at the "G" and takes the maximum, as do an
  // empty text, an overflow, zero and negative values.
  if (error != std::errc() || end != text.data() + text.size() || size <= 0)
    return kMaxArchiveOffset;
  // A larger wish is cut to the maximum: 2199023255552 (2 TiB) becomes 1 TiB.
  return std::min(size, kMaxArchiveOffset);
}

std::string ServerIni::MountRoot() const {
  const std::string root = Trim(ini_.ReadString(kSectionServer, kKeyMountRoot, ""));
  // A relative root would move with the working folder.
  return root.starts_with('/') ? root : kDefaultMountRoot;
}

std::string ServerIni::HelpUrl() const {
  return ini_.ReadString(kSectionServer, kKeyHelpUrl, kDefaultHelpUrl);
}

}  // namespace vtx
