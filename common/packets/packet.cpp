/*
 * Builds, reads and checks packets held as one block of bytes. BuildPacket lays out the header and
 * the items; Item, Items and ValidatePacket all find items through WalkItems, which keeps the
 * bounds checks in one place. Since item offsets are not stored, reaching an item means stepping
 * over those in front of it. The typed reads add a check of the exact item size on top of Item.
 */
#include "common/packets/packet.h"

#include <cstring>
#include <limits>
#include <new>

#include "base/byte_order.h"
#include "base/errors.h"
#include "base/text_format.h"
#include "common/packets/packet_errors.h"

namespace vtx {
namespace {

constexpr size_t kLengthFieldSize = 4;

// Walks the items of `bytes` (whose first `limit` bytes belong to the packet) from offset 12.
// Calls visit(index, item) for each of the first `count` items while it returns true. Returns
// false as soon as a length field or an item would reach past `limit`, or a length is
// negative; nothing beyond `limit` is ever read.
template <typename Visit>
bool WalkItems(std::span<const uint8_t> bytes, size_t limit, int32_t count, Visit visit) {
  // The caller must make sure that limit is at least 12; otherwise the subtraction below would
  // wrap around to a huge value.
  size_t offset = kPacketHeaderSize;
  for (int32_t i = 0; i < count; ++i) {
    // The offset never passes limit, so this unsigned difference is the number of bytes left.
    if (limit - offset < kLengthFieldSize) return false;
    int32_t length = LoadLE<int32_t>(bytes.data() + offset);
    offset += kLengthFieldSize;
    // The negative test has to come first, because the cast would turn a negative length into a
    // huge one. Comparing with the bytes left also avoids an addition that could overflow.
    if (length < 0 || static_cast<size_t>(length) > limit - offset) return false;
    ItemBytes item = bytes.subspan(offset, static_cast<size_t>(length));
    offset += static_cast<size_t>(length);
    // A visitor that stops early is not an error, so the result is still true; the items behind
    // that point stay unchecked.
    if (!visit(i, item, offset)) return true;
  }
  return true;
}

[[noreturn]] void RaiseInvalidParameter(int32_t index) {
  throw EKTPInvalidParameter(FormatText("Parametr %D nie jest poprawny.", {index}));
}

ItemBytes FixedSizeItem(const TKtPacket& packet, int32_t index, size_t size) {
  auto item = packet.Item(index);
  // A missing item and one of the wrong size raise the same error. The callers rely on this check,
  // since they load the full size without looking at the length again.
  if (!item || item->size() != size) RaiseInvalidParameter(index);
  return *item;
}

}  // namespace

std::vector<uint8_t> Int32Item(int32_t value) {
  std::vector<uint8_t> out(4);
  StoreLE<int32_t>(out.data(), value);
  return out;
}

std::vector<uint8_t> Int64Item(int64_t value) {
  std::vector<uint8_t> out(8);
  StoreLE<int64_t>(out.data(), value);
  return out;
}

int32_t TKtPacket::HeaderWord(size_t offset) const noexcept {
  // In a block shorter than 12 bytes the count therefore reads as 0.
  if (bytes_.size() < offset + 4) return 0;
  return LoadLE<int32_t>(bytes_.data() + offset);
}

std::optional<ItemBytes> TKtPacket::Item(int32_t index) const noexcept {
  if (bytes_.size() < static_cast<size_t>(kPacketHeaderSize)) return std::nullopt;
  if (index < 0 || index >= Count()) return std::nullopt;
  std::optional<ItemBytes> found;
  // Only the items up to the wanted one are walked, so damage behind it goes unnoticed here, while
  // damage before it leaves the result empty. The index is already below the count, so index + 1
  // cannot overflow.
  WalkItems(bytes_, bytes_.size(), index + 1, [&](int32_t i, ItemBytes item, size_t) {
    if (i == index) found = item;
    return true;
  });
  return found;
}

std::optional<std::vector<ItemBytes>> TKtPacket::Items() const {
  if (bytes_.size() < static_cast<size_t>(kPacketHeaderSize) || Count() < 0) return std::nullopt;
  std::vector<ItemBytes> items;
  bool fits = WalkItems(bytes_, bytes_.size(), Count(), [&](int32_t, ItemBytes item, size_t) {
    items.push_back(item);
    return true;
  });
  if (!fits) return std::nullopt;
  return items;
}

int32_t TKtPacket::GetItem(int32_t index, std::vector<uint8_t>& out) const {
  out.clear();
  if (bytes_.size() < static_cast<size_t>(kPacketHeaderSize) || index < 0 || index >= Count())
    return kItemOutOfRange;
  auto item = Item(index);
  // The index was checked above, so an empty result can only mean that the walk ran past the
  // block.
  if (!item) return kItemWalkFault;
  try {
    out.assign(item->begin(), item->end());
  } catch (const std::bad_alloc&) {
    return kItemCopyFault;
  }
  return static_cast<int32_t>(item->size());
}

int32_t TKtPacket::ItemAsInt32(int32_t index) const {
  return LoadLE<int32_t>(FixedSizeItem(*this, index, 4).data());
}

int64_t TKtPacket::ItemAsInt64(int32_t index) const {
  return LoadLE<int64_t>(FixedSizeItem(*this, index, 8).data());
}

uint8_t TKtPacket::ItemAsByte(int32_t index) const {
  return FixedSizeItem(*this, index, 1)[0];
}

std::string TKtPacket::ItemAsText(int32_t index) const {
  auto item = Item(index);
  return item ? BytesToText(*item) : std::string();
}

TKtPacket BuildPacket(int32_t kind, std::span<const PacketItem> items) {
  // Summed in 64 bits so that the limit check below sees the true size. Items of 4 and 3 bytes
  // give 12 + (4 + 4) + (4 + 3) = 27.
  uint64_t total = kPacketHeaderSize;
  for (const auto& item : items) total += kLengthFieldSize + item.bytes.size();
  if (items.empty()) total = kSmallestPacketSize;
  if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ||
      items.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw EKTPException("Błąd wewnętrzny KTP01 - Rozmiar pakietu przekracza 2 GB.");

  // The zero fill also supplies the zero word at offset 12 that a packet without items must carry.
  std::vector<uint8_t> bytes(static_cast<size_t>(total), 0);
  StoreLE<int32_t>(bytes.data(), static_cast<int32_t>(total));
  StoreLE<int32_t>(bytes.data() + 4, kind);
  StoreLE<int32_t>(bytes.data() + 8, static_cast<int32_t>(items.size()));
  size_t offset = kPacketHeaderSize;
  for (const auto& item : items) {
    StoreLE<int32_t>(bytes.data() + offset, static_cast<int32_t>(item.bytes.size()));
    offset += kLengthFieldSize;
    // An empty item may have a null data pointer, which memcpy must not be given even for a count
    // of 0.
    if (!item.bytes.empty())
      std::memcpy(bytes.data() + offset, item.bytes.data(), item.bytes.size());
    offset += item.bytes.size();
  }
  return TKtPacket(std::move(bytes));
}

std::optional<TKtPacket> TryBuildPacket(int32_t kind, std::span<const PacketItem> items) noexcept {
  try {
    return BuildPacket(kind, items);
  } catch (...) {
    return std::nullopt;
  }
}

int ValidatePacket(std::span<const uint8_t> bytes) noexcept {
  // With at least 16 bytes present, the reads at offsets 0, 8 and 12 below stay inside the block.
  if (bytes.size() < static_cast<size_t>(kSmallestPacketSize)) return kPacketInvalid;
  const int32_t total = LoadLE<int32_t>(bytes.data());
  // The block handed in is the packet: a total that disagrees with it cannot be trusted.
  if (total < kSmallestPacketSize || static_cast<size_t>(total) != bytes.size())
    return kPacketInvalid;
  const int32_t count = LoadLE<int32_t>(bytes.data() + 8);
  if (count < 0) return kPacketInvalid;
  if (count == 0)
    return total == kSmallestPacketSize && LoadLE<int32_t>(bytes.data() + 12) == 0 ? kPacketValid
                                                                                   : kPacketInvalid;
  // An item longer than total - 16 cannot fit behind the header and its own length field,
  // so the bounded walk also enforces that rule.
  size_t end = kPacketHeaderSize;
  bool fits =
      WalkItems(bytes, static_cast<size_t>(total), count, [&](int32_t, ItemBytes, size_t after) {
        end = after;
        return true;
      });
  // The items must also end exactly at the total. One item of 4 bytes ends at 12 + 4 + 4 = 20, so
  // a total of 24 is rejected for its 4 stray bytes.
  return fits && end == static_cast<size_t>(total) ? kPacketValid : kPacketInvalid;
}

int ValidatePacket(const TKtPacket& packet) noexcept {
  if (packet.Absent()) return kPacketInvalid;
  return ValidatePacket(packet.Bytes());
}

std::string BytesToText(ItemBytes bytes) {
  // The length is passed along, so zero bytes inside the item do not cut the text short.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string PacketKindName(int32_t kind) {
  switch (kind) {
    case qpiFatList:
      return "qpiFatList";
    case qpiBackUP:
      return "qpiBackUP";
    case qpiBackupFinished:
      return "qpiBackupFinished";
    case qpiBackupFinished_E:
      return "qpiBackupFinished_E";
    case qpiFile:
      return "qpiFile";
    case qpiMessage:
      return "qpiMessage";
    case qpiTime:
      return "qpiTime";
    case qpiWorkerVersion:
      return "qpiWorkerVersion DEP!";
    case qpiWorkerUpgrade:
      return "qpiWorkerUpgrade";
    case qpiNOOP:
      return "qpiNOOP";
    case qpi_internal_ServerTimeRequest:
      return "qpi_internal_ServerTimeRequest";
    case qpi_internal_WorkerVersion:
      return "qpi_internal_WorkerVersion";
    case qpi_internal_SendNoop:
      return "qpi_internal_SendNoop";
    case qpi_internal_BackupBeforeShutdown:
      return "qpi_internal_BackupBeforeShutdown";
    case qpiSETCONNECTION:
      return "qpiSETCONNECTION";
    case qpiCANCEL:
      return "qpiCANCEL";
    case qpiSettings:
      return "qpiSettings";
    case qpiSHUTTINGDOWN:
      return "qpiSHUTTINGDOWN";
    default:
      return "Nieznany rodzaj pakietu: " + std::to_string(kind);
  }
}

}  // namespace vtx
