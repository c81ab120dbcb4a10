#include "common/packets/packet_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/errors.h"
#include "common/packets/packet_errors.h"
#include "platform/socket.h"

namespace vtx {
namespace {

constexpr size_t kLengthFieldSize = 4;
constexpr char kReceiveFailedText[] = "Nie można odebrać danych z połączenia.";
constexpr char kSendFailedText[] = "Nie można wysłać danych przez połączenie.";

// Fills `size` bytes; false when the stream ends first.
bool ReadExact(ByteSource& source, uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    size_t n = source.ReadSome(buffer + done, size - done);
    if (n == 0) return false;
    done += n;
  }
  return true;
}

// The buffer is never more than twice what arrived (or one first step), so a length that the
// sender never fills costs little, and a real packet is copied only a few times on its way.
size_t NextBufferSize(size_t arrived, size_t total) {
  return std::min(total, std::max(2 * arrived, kPacketReadStep));
}

// Reads the packet behind its length word into `bytes`; false when the stream ends first.
bool ReadGrowing(ByteSource& source, const uint8_t (&length_field)[kLengthFieldSize], size_t total,
                 std::vector<uint8_t>& bytes) {
  bytes.assign(length_field, length_field + kLengthFieldSize);
  while (bytes.size() < total) {
    const size_t arrived = bytes.size();
    const size_t next = NextBufferSize(arrived, total);
    // Reserving first keeps the vector from rounding the step up on its own.
    bytes.reserve(next);
    bytes.resize(next);
    if (!ReadExact(source, bytes.data() + arrived, next - arrived)) return false;
  }
  return true;
}

[[noreturn]] void RaiseNetworkError(int error, const char* text) {
  throw ENetworkError(error, std::string(text) + " Powód: " + SystemErrorText(error));
}

PacketReadResult Failure(PacketReadStatus status, int32_t total_length) {
  PacketReadResult result;
  result.status = status;
  result.total_length = total_length;
  return result;
}

}  // namespace

size_t SocketByteSource::ReadSome(void* buffer, size_t size) {
  return ReceiveSome(fd_, buffer, size, kReceiveFailedText);
}

size_t SocketByteSink::WriteSome(const void* data, size_t size) {
  return SendSome(fd_, data, size, kSendFailedText);
}

PacketReadResult ReadPacket(ByteSource& source, int32_t max_size) {
  max_size = std::max(max_size, kSmallestPacketSize);
  uint8_t length_field[kLengthFieldSize];
  if (!ReadExact(source, length_field, kLengthFieldSize))
    return Failure(PacketReadStatus::kClosed, 0);
  const int32_t total = LoadLE<int32_t>(length_field);
  if (total < kSmallestPacketSize) return Failure(PacketReadStatus::kTooSmall, total);
  if (total > max_size) return Failure(PacketReadStatus::kTooLarge, total);

  std::vector<uint8_t> bytes;
  try {
    if (!ReadGrowing(source, length_field, static_cast<size_t>(total), bytes))
      return Failure(PacketReadStatus::kClosed, total);
  } catch (const std::bad_alloc&) {
    return Failure(PacketReadStatus::kNoMemory, total);
  } catch (const ENetworkError& error) {
    // The receiver reports the length it was reading, so the failure is told here.
    PacketReadResult broken = Failure(PacketReadStatus::kBroken, total);
    broken.failure = error.what();
    return broken;
  }
  if (ValidatePacket(bytes) != kPacketValid) return Failure(PacketReadStatus::kInvalid, total);

  PacketReadResult result;
  result.status = PacketReadStatus::kOk;
  result.total_length = total;
  result.packet = TKtPacket::FromBytes(std::move(bytes));
  return result;
}

void SendPacket(ByteSink& sink, const TKtPacket& packet, size_t chunk_size) {
  if (packet.Absent()) throw EKTPException(kEmptyPacketSendText);
  if (chunk_size < 1)
    throw EKTPException(
        "Błąd wewnętrzny KTP02 - Rozmiar bufora wysyłania musi wynosić co najmniej 1 B.");
  auto bytes = packet.Bytes();
  size_t sent = 0;
  while (sent < bytes.size()) {
    size_t piece = std::min(chunk_size, bytes.size() - sent);
    size_t n = sink.WriteSome(bytes.data() + sent, piece);
    if (n == 0 || n > piece) RaiseNetworkError(EIO, kSendFailedText);
    sent += n;
  }
}

}  // namespace vtx
