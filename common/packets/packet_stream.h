// Packets on a byte stream: a connection carries whole packets back to back, and the total
// length at offset 0 is the only framing. Reading and writing go through small byte-source and
// byte-sink interfaces so that the framing can be tested without a network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/packets/packet.h"
#include "common/packets/packet_errors.h"

namespace vtx {

// The largest packet a receiver accepts unless told otherwise. The largest legitimate packet
// is a worker upgrade (two program files); archive and restore pieces are far smaller.
inline constexpr int32_t kDefaultMaxPacketSize = 64 * 1024 * 1024;

// What a receiver sets aside for a packet before its bytes arrive; the buffer then grows with
// them, so a declared length alone never costs more than this.
inline constexpr size_t kPacketReadStep = 1024 * 1024;

// Texts the receivers report with (the level and the length that follow are theirs).
inline constexpr char kDamagedPacketText[] = "Odebrano uszkodzony pakiet.";
inline constexpr char kServerDamagedPacketText[] = "Odebrano uszkodzony pakiet. Rozmiar: %D";
inline constexpr char kServerPacketTooSmallText[] =
    "[TCPEXEC] Rozmiar odebranego pakietu jest mniejszy niż 4 bajty.";
inline constexpr char kServerUnknownKindText[] =
    "[TCPEXEC] Odebrano nieznany rodzaj pakietu. Kod: %D, Rozmiar: %D";
inline constexpr char kEmptyPacketSendText[] = "Próba wysłania pustego pakietu";

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one and at most `size` bytes; 0 only when the stream has ended. Failures
  // raise.
  virtual size_t ReadSome(void* buffer, size_t size) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes at least one and at most `size` bytes and returns how many. Failures raise.
  virtual size_t WriteSome(const void* data, size_t size) = 0;
};

// A connected socket that the caller keeps open and closes.
// Interrupted calls are repeated; other failures raise ENetworkError (platform/socket.h).
// Writes never raise SIGPIPE.
class SocketByteSource : public ByteSource {
 public:
  explicit SocketByteSource(int fd) : fd_(fd) {}
  size_t ReadSome(void* buffer, size_t size) override;

 private:
  int fd_;
};

class SocketByteSink : public ByteSink {
 public:
  explicit SocketByteSink(int fd) : fd_(fd) {}
  size_t WriteSome(const void* data, size_t size) override;

 private:
  int fd_;
};

enum class PacketReadStatus {
  kOk,        // a whole, valid packet
  kClosed,    // the stream ended (before or inside a packet)
  kBroken,    // receiving failed inside a packet; `failure` says why
  kTooSmall,  // total length below 16: no packet can be that short
  kTooLarge,  // total length above the receiver's maximum; nothing was allocated
  kNoMemory,  // the packet's block could not be allocated
  kInvalid,   // the items do not add up to the total length
};

struct PacketReadResult {
  PacketReadStatus status = PacketReadStatus::kClosed;
  int32_t total_length = 0;  // as received; 0 when the stream ended before it
  TKtPacket packet;          // only with kOk
  std::string failure;       // only with kBroken
};

// Reads the next packet. Only kOk leaves the stream at the start of the next packet; after any
// other status the stream cannot be followed and the connection must be dropped. A length that
// cannot be a packet is never used to allocate or read: the bytes behind it are not read.
// `max_size` below 16 is taken as 16.
PacketReadResult ReadPacket(ByteSource& source, int32_t max_size = kDefaultMaxPacketSize);

// Writes the whole packet in pieces of at most `chunk_size` bytes (the send buffer size).
// An absent packet raises EKTPException "Próba wysłania pustego pakietu"; a chunk size below
// 1 raises EKTPException as well.
void SendPacket(ByteSink& sink, const TKtPacket& packet, size_t chunk_size);

}  // namespace vtx
