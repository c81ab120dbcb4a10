#include "common/packets/worker_settings.h"

#include <algorithm>
#include <cstring>

#include "common/errors.h"
#include "common/packets/packet.h"

namespace vtx {
namespace {

// Offsets of the fixed fields in the block.
enum Offset : size_t {
  kResendInterval = 0,
  kReadTimeout = 4,
  kSendBufferSize = 8,
  kReconnectInterval = 12,
  kCacheSize = 16,
  kBackupOnShutdown = 20,
  kCanUserCancel = 21,
  kCustomBlockSize = 24,
  kLevel = 28,
  kPriority = 32,
  kReadRetry = 36,
  kReadRetryDelay = 40,
};

constexpr int32_t kSettingsRefusedLevel = 3000;

}  // namespace

std::vector<uint8_t> SerializeWorkerSettings(const TWorkerSettings& s) {
  std::vector<uint8_t> block(kWorkerSettingsSize, 0);
  uint8_t* p = block.data();
  WriteInt32LE(p + kResendInterval, s.RESENDINTERVAL);
  WriteInt32LE(p + kReadTimeout, s.READTIMEOUT);
  WriteInt32LE(p + kSendBufferSize, s.SENDBUFFERSIZE);
  WriteInt32LE(p + kReconnectInterval, s.RECONNECTINTERVAL);
  WriteInt32LE(p + kCacheSize, s.CACHESIZE);
  p[kBackupOnShutdown] = s.BACKUPONSHUTDOWN;
  p[kCanUserCancel] = s.BackupOnShutdownCanUserCancel;
  WriteInt32LE(p + kCustomBlockSize, s.CUSTOMBLOCKSIZE);
  WriteInt32LE(p + kLevel, s.LEVEL);
  WriteInt32LE(p + kPriority, s.PRIORITY);
  WriteInt32LE(p + kReadRetry, s.READRETRY);
  WriteInt32LE(p + kReadRetryDelay, s.READRETRYDELAY);
  size_t length = std::min(s.COMMANDS.size(), kWorkerCommandsMaxLength);
  std::memcpy(p + kWorkerCommandsOffset, s.COMMANDS.data(), length);
  return block;
}

TWorkerSettings ParseWorkerSettings(std::span<const uint8_t> block) {
  if (block.size() != kWorkerSettingsSize)
    throw EVTXException(kSettingsRefusedLevel, kSettingsRefusedText);
  const uint8_t* p = block.data();
  TWorkerSettings s;
  s.RESENDINTERVAL = ReadInt32LE(p + kResendInterval);
  s.READTIMEOUT = ReadInt32LE(p + kReadTimeout);
  s.SENDBUFFERSIZE = ReadInt32LE(p + kSendBufferSize);
  s.RECONNECTINTERVAL = ReadInt32LE(p + kReconnectInterval);
  s.CACHESIZE = ReadInt32LE(p + kCacheSize);
  s.BACKUPONSHUTDOWN = p[kBackupOnShutdown];
  s.BackupOnShutdownCanUserCancel = p[kCanUserCancel];
  s.CUSTOMBLOCKSIZE = ReadInt32LE(p + kCustomBlockSize);
  s.LEVEL = ReadInt32LE(p + kLevel);
  s.PRIORITY = ReadInt32LE(p + kPriority);
  s.READRETRY = ReadInt32LE(p + kReadRetry);
  s.READRETRYDELAY = ReadInt32LE(p + kReadRetryDelay);
  auto area = block.subspan(kWorkerCommandsOffset, kWorkerCommandsAreaSize);
  auto terminator = std::find(area.begin(), area.end(), uint8_t{0});
  if (terminator != area.end())
    s.COMMANDS.assign(reinterpret_cast<const char*>(area.data()),
                      static_cast<size_t>(terminator - area.begin()));
  return s;
}

}  // namespace vtx
