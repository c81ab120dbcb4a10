/*
 * Turns the ini file into one LocalSettings value and writes back the two values that the server
 * can change. Integers pass through small helpers that lift negative values to 0 and, where a key
 * has limits, clamp the result. ComputerName supplies the fallback station name, which the caller
 * hands to ReadLocalSettings.
 */
#include "worker/local_settings.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"
#include "common/packets/packet_stream.h"

namespace vtx::worker {
namespace {

int32_t ReadNonNegative(const IniFile& ini, std::string_view section, std::string_view key,
                        int32_t default_value) {
  return std::max(ini.ReadInteger(section, key, default_value), 0);
}

// The floor of 0 comes first, then the range: a RECONNECTINTERVAL of -5 becomes 0 and then 10, and
// 5000000 becomes 3600000.
int32_t ReadInRange(const IniFile& ini, std::string_view section, std::string_view key,
                    int32_t default_value, int32_t low, int32_t high) {
  return std::clamp(ReadNonNegative(ini, section, key, default_value), low, high);
}

}  // namespace

std::string WorkerHome() {
  // A variable that is set but empty counts as unset.
  const char* home = std::getenv(kWorkerHomeVariable);
  return home && *home ? std::string(home) : std::string(kDefaultWorkerHome);
}

std::string IniPath(std::string_view home) {
  return JoinPath({home, kIniFileName});
}

std::string ComputerName() {
  // One byte is held back from gethostname, because a name that is cut short may come without a
  // terminating zero; the zeroed array then still ends the text.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  std::string text(name);
  // Without a dot, find gives npos and the whole name stays. "storage-node-number7.lan" ends up as
  // "STORAGE-NODE-NU".
  text = text.substr(0, text.find('.'));
  return UpperCase(text.substr(0, kComputerNameMaxLength));
}

LocalSettings ReadLocalSettings(const IniFile& ini, std::string_view computer_name) {
  LocalSettings local;
  local.host = ini.ReadString(kSectionConnection, kKeyHost, kDefaultHost);
  local.port = ReadNonNegative(ini, kSectionConnection, kKeyPort, kDefaultPort);
  // A key that is present wins even when its value is empty; the computer name is used only when
  // the key is absent.
  local.station_name = ini.ValueExists(kSectionConnection, kKeyVirtualName)
                           ? ini.ReadString(kSectionConnection, kKeyVirtualName, "")
                           : std::string(computer_name);
  local.max_packet_size =
      ReadInRange(ini, kSectionConnection, kKeyMaxPacketSize, kDefaultMaxPacketSize, 16, INT32_MAX);
  // Read without the floor of 0, so a negative number also counts as on.
  local.set_clock = ini.ReadInteger(kSectionConnection, kKeySetClock, 1) != 0;
  TWorkerSettings& s = local.block;
  s.RESENDINTERVAL = kDefaultResendInterval;
  s.RECONNECTINTERVAL =
      ReadInRange(ini, kSectionConnection, kKeyReconnectInterval, 4000, 10, 3600000);
  s.CACHESIZE = ReadNonNegative(ini, kSectionConnection, "CACHESIZE", 200000);
  s.READTIMEOUT = ReadNonNegative(ini, kSectionConnection, "READTIMEOUT", 0);
  s.SENDBUFFERSIZE =
      ReadNonNegative(ini, kSectionConnection, "SENDBUFFERSIZE", kDefaultSendBufferSize);
  s.CUSTOMBLOCKSIZE = ReadNonNegative(ini, kSectionCompression, "CUSTOMBLOCKSIZE", 0);
  s.LEVEL = ReadInRange(ini, kSectionCompression, "LEVEL", 4, 0, 9);
  s.PRIORITY = ReadInRange(ini, kSectionCompression, "PRIORITY", 2, 0, 6);
  s.READRETRY = ReadNonNegative(ini, kSectionCompression, "READRETRY", 2);
  s.READRETRYDELAY = ReadNonNegative(ini, kSectionCompression, "READRETRYDELAY", 100);
  s.COMMANDS = ini.ReadString(kSectionCommands, kKeyCommandBin, "");
  local.mappings = ini.ReadSectionValues(kSectionMappings);
  local.mount_root = ini.ReadString(kSectionMounts, kKeyMountRoot, kDefaultMountRoot);
  return local;
}

// Uses the same keys that ReadLocalSettings reads. The interval is stored as given and clamped
// only when read, so a stored 5 comes back as 10.
void StoreReceivedSettings(IniFile& ini, int32_t reconnect_interval,
                           std::string_view enciphered_commands) {
  ini.WriteInteger(kSectionConnection, kKeyReconnectInterval, reconnect_interval);
  ini.WriteString(kSectionCommands, kKeyCommandBin, enciphered_commands);
}

}  // namespace vtx::worker
