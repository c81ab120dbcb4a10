// The worker's own settings: the file VTXWorker.ini in the worker's home folder. It holds how to
// reach the server and the settings that the server sent last, so that a worker that starts
// without a server still knows its commands and intervals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/packets/worker_settings.h"
#include "platform/ini_file.h"

namespace vtx::worker {

inline constexpr char kWorkerHomeVariable[] = "VTX_WORKER_HOME";
inline constexpr char kDefaultWorkerHome[] = "/var/lib/vtxworker";
inline constexpr char kIniFileName[] = "VTXWorker.ini";

// Sections and keys of the file.
inline constexpr char kSectionConnection[] = "CONNECTION";
inline constexpr char kSectionCompression[] = "COMPRESSION";
inline constexpr char kSectionCommands[] = "COMMANDS";
inline constexpr char kSectionMappings[] = "Mappings";
inline constexpr char kSectionMounts[] = "MOUNTS";
inline constexpr char kKeyHost[] = "HOST";
inline constexpr char kKeyPort[] = "PORT";
inline constexpr char kKeyVirtualName[] = "VIRTUALNAME";
inline constexpr char kKeyReconnectInterval[] = "RECONNECTINTERVAL";
inline constexpr char kKeyCommandBin[] = "COMMANDBIN";
inline constexpr char kKeyMountRoot[] = "ROOT";
inline constexpr char kKeyMaxPacketSize[] = "MAXPACKETSIZE";
// 0 keeps the worker from ever setting the clock, whatever its rights.
inline constexpr char kKeySetClock[] = "SETCLOCK";

inline constexpr char kDefaultHost[] = "127.0.0.1";
inline constexpr int32_t kDefaultPort = 4531;
inline constexpr int32_t kDefaultResendInterval = 14000;
inline constexpr int32_t kDefaultSendBufferSize = 16384;
inline constexpr char kDefaultMountRoot[] = "/mnt/vtx";
inline constexpr size_t kComputerNameMaxLength = 15;

// The home folder: $VTX_WORKER_HOME, else /var/lib/vtxworker.
std::string WorkerHome();
std::string IniPath(std::string_view home);

// The machine's short host name (before the first "."), upper-cased and cut to 15 characters,
// as the station name when the file names none.
std::string ComputerName();

struct LocalSettings {
  std::string host = kDefaultHost;
  int32_t port = kDefaultPort;
  std::string station_name;
  TWorkerSettings block;              // COMMANDS holds the enciphered list, as stored
  std::vector<std::string> mappings;  // "X:=//server/share;user;password" lines
  std::string mount_root = kDefaultMountRoot;
  int32_t max_packet_size = 0;
  bool set_clock = true;
};

// Reads the file with the defaults and ranges of each key; every integer read turns a negative
// value into 0 before its range applies.
LocalSettings ReadLocalSettings(const IniFile& ini, std::string_view computer_name);

// Keeps what the server changed, so that the next start begins with it.
void StoreReceivedSettings(IniFile& ini, int32_t reconnect_interval,
                           std::string_view enciphered_commands);

}  // namespace vtx::worker
