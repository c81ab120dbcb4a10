/*
 * Converts worker settings to and from their wire block, field by field at fixed offsets instead
 * of copying the struct, so neither the padding of the struct nor the byte order of the host
 * reaches the wire. The two functions mirror each other over one table of offsets, and a field
 * added to one has to be added to the other.
 */
#include "common/packets/worker_settings.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "base/errors.h"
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
  // Bytes 22 and 23 belong to no field; they are written as zero and ignored when parsed.
  kCustomBlockSize = 24,
  kLevel = 28,
  kPriority = 32,
  kReadRetry = 36,
  // The last fixed field ends at 40 + 4 = 44, exactly where the command area begins.
  kReadRetryDelay = 40,
};

constexpr int32_t kSettingsRefusedLevel = 3000;

}  // namespace

std::vector<uint8_t> SerializeWorkerSettings(const TWorkerSettings& s) {
  std::vector<uint8_t> block(kWorkerSettingsSize, 0);
  uint8_t* p = block.data();
  StoreLE<int32_t>(p + kResendInterval, s.RESENDINTERVAL);
  StoreLE<int32_t>(p + kReadTimeout, s.READTIMEOUT);
  StoreLE<int32_t>(p + kSendBufferSize, s.SENDBUFFERSIZE);
  StoreLE<int32_t>(p + kReconnectInterval, s.RECONNECTINTERVAL);
  StoreLE<int32_t>(p + kCacheSize, s.CACHESIZE);
  p[kBackupOnShutdown] = s.BACKUPONSHUTDOWN;
  p[kCanUserCancel] = s.BackupOnShutdownCanUserCancel;
  StoreLE<int32_t>(p + kCustomBlockSize, s.CUSTOMBLOCKSIZE);
  StoreLE<int32_t>(p + kLevel, s.LEVEL);
  StoreLE<int32_t>(p + kPriority, s.PRIORITY);
  StoreLE<int32_t>(p + kReadRetry, s.READRETRY);
  StoreLE<int32_t>(p + kReadRetryDelay, s.READRETRYDELAY);
  // The area has 16384 bytes, so at most 16383 are copied and at least one zero from the initial
  // fill remains as the terminator that the parser looks for.
  size_t length = std::min(s.COMMANDS.size(), kWorkerCommandsMaxLength);
  std::memcpy(p + kWorkerCommandsOffset, s.COMMANDS.data(), length);
  return block;
}

TWorkerSettings ParseWorkerSettings(std::span<const uint8_t> block) {
  // Has to stay first: every load below and the subspan rely on the full size.
  if (block.size() != kWorkerSettingsSize)
    throw EVTXException(kSettingsRefusedLevel, kSettingsRefusedText);
  const uint8_t* p = block.data();
  TWorkerSettings s;
  s.RESENDINTERVAL = LoadLE<int32_t>(p + kResendInterval);
  s.READTIMEOUT = LoadLE<int32_t>(p + kReadTimeout);
  s.SENDBUFFERSIZE = LoadLE<int32_t>(p + kSendBufferSize);
  s.RECONNECTINTERVAL = LoadLE<int32_t>(p + kReconnectInterval);
  s.CACHESIZE = LoadLE<int32_t>(p + kCacheSize);
  s.BACKUPONSHUTDOWN = p[kBackupOnShutdown];
  s.BackupOnShutdownCanUserCancel = p[kCanUserCancel];
  s.CUSTOMBLOCKSIZE = LoadLE<int32_t>(p + kCustomBlockSize);
  s.LEVEL = LoadLE<int32_t>(p + kLevel);
  s.PRIORITY = LoadLE<int32_t>(p + kPriority);
  s.READRETRY = LoadLE<int32_t>(p + kReadRetry);
  s.READRETRYDELAY = LoadLE<int32_t>(p + kReadRetryDelay);
  auto area = block.subspan(kWorkerCommandsOffset, kWorkerCommandsAreaSize);
  // The search stays inside the area, so a missing zero cannot lead it past the block; COMMANDS
  // then keeps its empty default.
  auto terminator = std::find(area.begin(), area.end(), uint8_t{0});
  if (terminator != area.end())
    s.COMMANDS.assign(reinterpret_cast<const char*>(area.data()),
                      static_cast<size_t>(terminator - area.begin()));
  return s;
}

}  // namespace vtx
