/*
 * Turns typed message structs into packets and back, with item positions serving as the only
 * schema. Each Build function lists its items in wire order and hands them to BuildPacket, and the
 * matching Read function fetches them by zero-based index, so the two must change together. Small
 * helpers above them encode single bytes and time records and decide what a missing or wrongly
 * sized item means. Backup requests have their own checks, because their errors carry a reporting
 * level, while other readers raise EKTPInvalidParameter or leave the decision to the packet
 * accessors or the settings parser. No state is kept between calls.
 */
#include "common/packets/packet_kinds.h"

#include "base/byte_order.h"
#include "base/text_format.h"
#include "common/packets/packet_errors.h"

namespace vtx {
namespace {

constexpr size_t kSystemTimeSize = 16;

// The index is the zero-based item position, so a bad item 6 gives "Parametr 6 nie jest poprawny."
std::string ParameterText(int32_t index) {
  return FormatText("Parametr %D nie jest poprawny.", {index});
}

[[noreturn]] void RaiseInvalidParameter(int32_t index) {
  throw EKTPInvalidParameter(ParameterText(index));
}

// Only absence is refused. An item that is present with length zero passes, which lets a restore
// piece carry no data. The returned view points into the packet.
std::span<const uint8_t> RequiredItem(const TKtPacket& packet, int32_t index) {
  auto item = packet.Item(index);
  if (!item) RaiseInvalidParameter(index);
  return *item;
}

// Makes a missing item look the same as an empty one, for callers to whom both mean the same.
std::span<const uint8_t> OptionalItem(const TKtPacket& packet, int32_t index) {
  return packet.Item(index).value_or(std::span<const uint8_t>());
}

// The braces matter: they make a vector holding this one value, where parentheses would make
// `value` zero bytes.
std::vector<uint8_t> ByteItem(uint8_t value) {
  return {value};
}

// Eight little-endian 16-bit fields fill the 16 bytes. The day of the week comes before the day of
// the month, and ParseSystemTimeItem relies on the same order. The year 2024 (0x07E8) is stored as
// E8 07.
std::vector<uint8_t> SystemTimeItem(const SystemTime& t) {
  std::vector<uint8_t> out(kSystemTimeSize);
  const uint16_t fields[] = {t.year, t.month,  t.day_of_week, t.day,
                             t.hour, t.minute, t.second,      t.milliseconds};
  for (size_t i = 0; i < 8; ++i) StoreLE<uint16_t>(out.data() + 2 * i, fields[i]);
  return out;
}

// Reads 16 bytes without checking, so the caller must test the size first, as ReadTimeAnswer does.
// The values are assigned by position and depend on the member order of SystemTime.
SystemTime ParseSystemTimeItem(std::span<const uint8_t> item) {
  auto field = [&](size_t i) { return LoadLE<uint16_t>(item.data() + 2 * i); };
  return SystemTime{field(0), field(1), field(2), field(3), field(4), field(5), field(6), field(7)};
}

// The worker's checks of a backup request raise at the level it reports them with.
[[noreturn]] void Reject(int32_t level, const std::string& text) {
  throw EBackupRequestRejected(level, text);
}

// Only a length of exactly one byte is accepted; the caller supplies the text because the
// encryption item has a message of its own.
uint8_t CheckedByte(const TKtPacket& packet, int32_t index, const std::string& text) {
  auto item = packet.Item(index);
  if (!item || item->size() != 1) Reject(kLevelError, text);
  return (*item)[0];
}

// Used in place of ItemAsInt32 so that a bad item raises EBackupRequestRejected with a level, like
// the other checks of the request.
int32_t CheckedInt32(const TKtPacket& packet, int32_t index) {
  auto item = packet.Item(index);
  if (!item || item->size() != 4) Reject(kLevelError, ParameterText(index));
  return LoadLE<int32_t>(item->data());
}

}  // namespace

TKtPacket BuildFatListRequest(const FatListRequest& request) {
  return BuildPacket(qpiFatList, {request.folder});
}

FatListRequest ReadFatListRequest(const TKtPacket& packet) {
  return {packet.ItemAsText(0)};
}

TKtPacket BuildFatListAnswer(const FatListAnswer& answer) {
  // The reader takes only item 0; the constant second item is there for the wire layout.
  return BuildPacket(qpiFatList, {answer.listing, Int32Item(1)});
}

FatListAnswer ReadFatListAnswer(const TKtPacket& packet) {
  return {packet.ItemAsText(0)};
}

// The position in this list is the item number that ReadBackupRequest uses and names in its
// errors. Inserting an item anywhere but at the end shifts the later ones.
TKtPacket BuildBackupRequest(const BackupRequest& r) {
  return BuildPacket(
      qpiBackUP,
      {r.include_list, r.exclude_list, r.archive_path, r.file_list, ByteItem(r.encryption),
       r.password, ByteItem(r.backup_locked), Int32Item(r.frag_threshold), Int32Item(r.frag_size),
       ByteItem(r.can_suspend), ByteItem(r.can_cancel), ByteItem(r.can_delay)});
}

// The order of the checks decides which error is reported when several items are bad. An empty
// include list is the one case rejected as a warning; the rest are errors. A nonzero byte in a
// flag item counts as true.
BackupRequest ReadBackupRequest(const TKtPacket& packet) {
  BackupRequest r;
  r.include_list = packet.ItemAsText(0);
  if (r.include_list.empty())
    Reject(kLevelWarning, "Lista archiwizowanych plików nie została określona.");
  r.exclude_list = packet.ItemAsText(1);
  r.archive_path = packet.ItemAsText(2);
  if (r.archive_path.empty()) Reject(kLevelError, "Nazwa pliku docelowego nie została określona.");
  // No check here: a missing file list reads as an empty one, which means a full backup.
  auto file_list = OptionalItem(packet, 3);
  r.file_list.assign(file_list.begin(), file_list.end());
  r.encryption = CheckedByte(packet, 4, "Nieznany rodzaj szyfrowania.");
  r.password = packet.ItemAsText(5);
  r.backup_locked = CheckedByte(packet, 6, ParameterText(6)) != 0;
  r.frag_threshold = CheckedInt32(packet, 7);
  r.frag_size = CheckedInt32(packet, 8);
  r.can_suspend = CheckedByte(packet, 9, ParameterText(9)) != 0;
  r.can_cancel = CheckedByte(packet, 10, ParameterText(10)) != 0;
  r.can_delay = CheckedByte(packet, 11, ParameterText(11)) != 0;
  return r;
}

TKtPacket BuildBackupFinished(const BackupFinished& f) {
  return BuildPacket(qpiBackupFinished, {f.archive_path, Int32Item(f.result)});
}

BackupFinished ReadBackupFinished(const TKtPacket& packet) {
  return {packet.ItemAsText(0), packet.ItemAsInt32(1)};
}

// Shares qpiFile with BuildRestorePiece but has three items instead of six. The kind does not tell
// them apart, so the receiver picks the reader by direction.
TKtPacket BuildArchivePiece(const ArchivePiece& piece) {
  return BuildPacket(qpiFile, {Int64Item(piece.offset), piece.archive_path, piece.data});
}

ArchivePiece ReadArchivePiece(const TKtPacket& packet) {
  ArchivePiece piece;
  piece.offset = packet.ItemAsInt64(0);
  piece.archive_path = packet.ItemAsText(1);
  // A view, not a copy: the packet must outlive the returned piece.
  piece.data = RequiredItem(packet, 2);
  return piece;
}

TKtPacket BuildRestorePiece(const RestorePiece& p) {
  return BuildPacket(qpiFile, {Int64Item(p.offset), Int32Item(p.attributes), Int32Item(p.dos_time),
                               Int32Item(p.options), p.target_path, p.data});
}

RestorePiece ReadRestorePiece(const TKtPacket& packet) {
  RestorePiece p;
  p.offset = packet.ItemAsInt64(0);
  p.attributes = packet.ItemAsInt32(1);
  p.dos_time = packet.ItemAsInt32(2);
  p.options = packet.ItemAsInt32(3);
  p.target_path = packet.ItemAsText(4);
  p.data = RequiredItem(packet, 5);
  return p;
}

TKtPacket BuildWorkerMessage(const WorkerMessage& m) {
  return BuildPacket(qpiMessage, {m.text, Int32Item(m.level)});
}

WorkerMessage ReadWorkerMessage(const TKtPacket& packet) {
  return {packet.ItemAsText(0), packet.ItemAsInt32(1)};
}

TKtPacket BuildTimeRequest() {
  return BuildPacket(qpiTime, {});
}

TKtPacket BuildTimeAnswer(const SystemTime& utc) {
  return BuildPacket(qpiTime, {SystemTimeItem(utc)});
}

SystemTime ReadTimeAnswer(const TKtPacket& packet) {
  auto item = packet.Item(0);
  // The size test must come before the parse, which reads all 16 bytes. A time request passed here
  // has no item 0 and is refused.
  if (!item || item->size() != kSystemTimeSize) RaiseInvalidParameter(0);
  return ParseSystemTimeItem(*item);
}

TKtPacket BuildWorkerVersion(const std::string& version) {
  return BuildPacket(qpiWorkerVersion, {version});
}

std::string ReadWorkerVersion(const TKtPacket& packet) {
  return packet.ItemAsText(0);
}

TKtPacket BuildWorkerUpgrade(const WorkerUpgrade& u) {
  return BuildPacket(qpiWorkerUpgrade, {u.worker_program, u.upgrader_program});
}

WorkerUpgrade ReadWorkerUpgrade(const TKtPacket& packet) {
  // Both programs are views into the packet, so they must be used or copied before it is
  // destroyed.
  return {RequiredItem(packet, 0), RequiredItem(packet, 1)};
}

TKtPacket BuildNoop() {
  // Parentheses give 2048 zero bytes; braces would give a two-element list.
  return BuildPacket(qpiNOOP, {std::vector<uint8_t>(kNoopPaddingSize, 0)});
}

TKtPacket BuildRegistration(const Registration& r) {
  return BuildPacket(qpiSETCONNECTION, {r.station_name, r.version});
}

Registration ReadRegistration(const TKtPacket& packet) {
  return {packet.ItemAsText(0), packet.ItemAsText(1)};
}

TKtPacket BuildCancel() {
  return BuildPacket(qpiCANCEL, {Int32Item(0)});
}

TKtPacket BuildSettings(const TWorkerSettings& settings) {
  return BuildPacket(qpiSettings, {SerializeWorkerSettings(settings)});
}

TWorkerSettings ReadSettings(const TKtPacket& packet) {
  // A missing block is refused like one of the wrong size.
  return ParseWorkerSettings(OptionalItem(packet, 0));
}

TKtPacket BuildShuttingDown() {
  return BuildPacket(qpiSHUTTINGDOWN, {});
}

TKtPacket BuildExecCommand(const std::string& text) {
  return BuildPacket(qpiExecCommand, {text});
}

std::string ReadExecCommand(const TKtPacket& packet) {
  return packet.ItemAsText(0);
}

TKtPacket BuildServerTimeRequest() {
  return BuildPacket(qpi_internal_ServerTimeRequest, {});
}

TKtPacket BuildSendNoop() {
  return BuildPacket(qpi_internal_SendNoop, {});
}

TKtPacket BuildBackupBeforeShutdown() {
  return BuildPacket(qpi_internal_BackupBeforeShutdown, {});
}

TKtPacket BuildRunOnStart(const std::string& group) {
  return BuildPacket(qpi_internal_RunOnStart, {group});
}

std::string ReadRunOnStart(const TKtPacket& packet) {
  return packet.ItemAsText(0);
}

}  // namespace vtx
