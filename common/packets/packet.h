// The packet container that every message between a worker and the server travels in: a
// length-prefixed block of numbered items, little-endian, without alignment or padding.
//
//   offset 0  int32 total length (this field included)
//   offset 4  int32 kind
//   offset 8  int32 item count
//   offset 12 items, each an int32 length L followed by L bytes
//
// A packet without items still carries one zero word at offset 12, so no packet is shorter
// than 16 bytes. This file is the only place that reads or writes these bytes; the kinds and
// their items are in packet_kinds.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "common/packets/packet_errors.h"

namespace vtx {

// Packet kinds. Internal kinds never travel: the worker builds them to start its own jobs.
inline constexpr int32_t qpiFatList = 500;
inline constexpr int32_t qpiBackUP = 600;
inline constexpr int32_t qpiBackupFinished = 610;
inline constexpr int32_t qpiBackupFinished_E = 620;
inline constexpr int32_t qpiFile = 700;
inline constexpr int32_t qpiMessage = 800;
inline constexpr int32_t qpiTime = 850;
inline constexpr int32_t qpiWorkerVersion = 900;
inline constexpr int32_t qpiWorkerUpgrade = 950;
inline constexpr int32_t qpiNOOP = 1300;
inline constexpr int32_t qpi_internal_ServerTimeRequest = 1555;
inline constexpr int32_t qpi_internal_WorkerVersion = 1900;
inline constexpr int32_t qpi_internal_SendNoop = 1940;
inline constexpr int32_t qpi_internal_BackupBeforeShutdown = 1950;
inline constexpr int32_t qpi_internal_RunOnStart = 1960;
inline constexpr int32_t qpiSETCONNECTION = 2000;
inline constexpr int32_t qpiCANCEL = 2600;
inline constexpr int32_t qpiSettings = 3000;
inline constexpr int32_t qpiSHUTTINGDOWN = 3100;
inline constexpr int32_t qpiExecCommand = 5000;

inline constexpr int32_t kPacketHeaderSize = 12;
inline constexpr int32_t kSmallestPacketSize = 16;

// Results of ValidatePacket.
inline constexpr int kPacketValid = 0;
inline constexpr int kPacketInvalid = -1;
inline constexpr int kPacketFault = -2;

// Results of TKtPacket::GetItem besides a length.
inline constexpr int32_t kItemOutOfRange = -1;
inline constexpr int32_t kItemWalkFault = -2;
inline constexpr int32_t kItemCopyFault = -3;

using ItemBytes = std::span<const uint8_t>;

// One (length, data) pair to build a packet from. The data is copied into the packet.
struct PacketItem {
  ItemBytes bytes;

  PacketItem() = default;
  PacketItem(ItemBytes b) : bytes(b) {}
  PacketItem(std::string_view text)
      : bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()) {}
  PacketItem(const std::string& text) : PacketItem(std::string_view(text)) {}
  PacketItem(const char* text) : PacketItem(std::string_view(text)) {}
  PacketItem(const std::vector<uint8_t>& data) : bytes(data) {}
};

// One packet in one contiguous block. A default-constructed packet is absent (no bytes).
class TKtPacket {
 public:
  TKtPacket() = default;

  // Takes received or stored bytes as they are; call ValidatePacket before trusting them.
  static TKtPacket FromBytes(std::vector<uint8_t> bytes) { return TKtPacket(std::move(bytes)); }

  bool Absent() const noexcept { return bytes_.empty(); }
  std::span<const uint8_t> Bytes() const noexcept { return bytes_; }
  size_t Size() const noexcept { return bytes_.size(); }

  // Header fields as stored; 0 when the block is too short to hold the field.
  int32_t TotalLength() const noexcept { return HeaderWord(0); }
  int32_t Kind() const noexcept { return HeaderWord(4); }
  int32_t Count() const noexcept { return HeaderWord(8); }

  // The bytes of item `index` inside the packet, without copying. Empty when the index is out
  // of range or the items run past the end of the block. The view lives as long as the packet.
  std::optional<ItemBytes> Item(int32_t index) const noexcept;

  // Views of all items in one walk; empty when the items do not fit the block.
  std::optional<std::vector<ItemBytes>> Items() const;

  // A fresh copy of item `index`. Returns its length, or kItemOutOfRange for an index below 0
  // or not below the count, kItemWalkFault when the items run past the block, kItemCopyFault
  // when the copy cannot be allocated; `out` is cleared in those cases.
  int32_t GetItem(int32_t index, std::vector<uint8_t>& out) const;

  // Typed reads. An item whose length is not 4 (8) raises EKTPInvalidParameter
  // "Parametr %D nie jest poprawny." with the item index.
  int32_t ItemAsInt32(int32_t index) const;
  int64_t ItemAsInt64(int32_t index) const;
  // The item's bytes as text; a missing or empty item gives the empty text.
  std::string ItemAsText(int32_t index) const;
  // The item's only byte; another length raises as above.
  uint8_t ItemAsByte(int32_t index) const;

 private:
  friend TKtPacket BuildPacket(int32_t kind, std::span<const PacketItem> items);
  explicit TKtPacket(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  int32_t HeaderWord(size_t offset) const noexcept;

  std::vector<uint8_t> bytes_;
};

// Builds a packet of `kind` from the items in order. Raises std::bad_alloc when memory cannot
// be had and EKTPException when the items do not fit a 32-bit total length.
TKtPacket BuildPacket(int32_t kind, std::span<const PacketItem> items);
inline TKtPacket BuildPacket(int32_t kind, std::initializer_list<PacketItem> items) {
  return BuildPacket(kind, std::span<const PacketItem>(items.begin(), items.size()));
}
// The same, for callers that drop a packet they cannot build: empty instead of raising.
std::optional<TKtPacket> TryBuildPacket(int32_t kind, std::span<const PacketItem> items) noexcept;

// kPacketValid or kPacketInvalid. The walk is bounds-checked at every step, so it cannot fault;
// kPacketFault stays defined for callers that keep the three-way result.
int ValidatePacket(const TKtPacket& packet) noexcept;
int ValidatePacket(std::span<const uint8_t> bytes) noexcept;

// Bytes of an item as text, unchanged (texts travel in the system's 8-bit code page, UTF-8).
std::string BytesToText(ItemBytes bytes);

// "qpiFatList", ..., or "Nieznany rodzaj pakietu: " and the kind in decimal.
std::string PacketKindName(int32_t kind);

// Items of the fixed-size types, little-endian.
std::vector<uint8_t> Int32Item(int32_t value);
std::vector<uint8_t> Int64Item(int64_t value);

}  // namespace vtx
