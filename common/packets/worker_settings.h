// The worker settings block that travels as the only item of qpiSettings: a fixed record of
// 16428 bytes, little-endian. The server fills it from the station's settings; the worker
// keeps the last one it accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/commands.h"

namespace vtx {

inline constexpr size_t kWorkerSettingsSize = 16428;
inline constexpr size_t kWorkerCommandsOffset = 44;
// The command list travels in its own area of the block.
inline constexpr size_t kWorkerCommandsAreaSize = kCommandListAreaSize;
inline constexpr size_t kWorkerCommandsMaxLength = kCommandListMaxLength;
static_assert(kWorkerCommandsOffset + kWorkerCommandsAreaSize == kWorkerSettingsSize);

inline constexpr char kSettingsRefusedText[] =
    "Nie można zaakceptować ustawień przekazanych przez serwer. Sprawdź zgodność wersji "
    "oprogramowania.";

struct TWorkerSettings {
  int32_t RESENDINTERVAL = 0;     // ms
  int32_t READTIMEOUT = 0;        // ms
  int32_t SENDBUFFERSIZE = 0;     // bytes
  int32_t RECONNECTINTERVAL = 0;  // ms
  int32_t CACHESIZE = 0;          // bytes
  uint8_t BACKUPONSHUTDOWN = 0;
  uint8_t BackupOnShutdownCanUserCancel = 0;
  int32_t CUSTOMBLOCKSIZE = 0;  // bytes
  int32_t LEVEL = 0;
  int32_t PRIORITY = 0;
  int32_t READRETRY = 0;
  int32_t READRETRYDELAY = 0;  // ms
  // The station's command list as it travels (enciphered); at most 16383 characters.
  std::string COMMANDS;

  bool operator==(const TWorkerSettings&) const = default;
};

// The 16428-byte block. COMMANDS longer than 16383 characters is cut there, as the block has
// room for no more; the rest of its area is zero.
std::vector<uint8_t> SerializeWorkerSettings(const TWorkerSettings& settings);

// Parses a block. Any length other than 16428 raises EVTXException(3000) with
// kSettingsRefusedText. COMMANDS is the text before the first zero byte of its area; an area
// without a zero byte is not a terminated text and gives the empty text.
TWorkerSettings ParseWorkerSettings(std::span<const uint8_t> block);

}  // namespace vtx
