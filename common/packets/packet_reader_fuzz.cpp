// Feeds arbitrary bytes through the framing reader, the validation and every typed reader, as
// a receiver meets them on the wire. Any crash, out-of-bounds read, leak or allocation on a
// bogus length is a finding; the system's own exceptions are the expected answers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/errors.h"
#include "common/packets/packet.h"
#include "common/packets/packet_kinds.h"
#include "common/packets/packet_stream.h"

namespace {

using namespace vtx;

// Kept small so that the fuzzer's memory limit flags any allocation a length field asks for
// beyond what the receiver accepts.
constexpr int32_t kFuzzMaxPacketSize = 64 * 1024;

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t ReadSome(void* buffer, size_t size) override {
    // Uneven pieces, as a socket delivers them.
    size_t n = std::min({size, bytes_.size() - position_, size_t{1} + position_ % 61});
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

template <typename Read>
void Try(Read read) {
  try {
    read();
  } catch (const EVTXBase&) {
  }
}

void ReadEveryKind(const TKtPacket& p) {
  Try([&] { ReadFatListRequest(p); });
  Try([&] { ReadFatListAnswer(p); });
  Try([&] { ReadBackupRequest(p); });
  Try([&] { ReadBackupFinished(p); });
  Try([&] { ReadArchivePiece(p); });
  Try([&] { ReadRestorePiece(p); });
  Try([&] { ReadWorkerMessage(p); });
  Try([&] { ReadTimeAnswer(p); });
  Try([&] { ReadWorkerVersion(p); });
  Try([&] { ReadWorkerUpgrade(p); });
  Try([&] { ReadRegistration(p); });
  Try([&] { ReadSettings(p); });
  Try([&] { ReadExecCommand(p); });
  Try([&] { ReadRunOnStart(p); });
  PacketKindName(p.Kind());
}

// Item access must stay inside the block even on packets nobody validated.
void ReadItemsUnchecked(const TKtPacket& p) {
  std::vector<uint8_t> copy;
  for (int32_t i = -1; i <= 16; ++i) {
    p.Item(i);
    p.GetItem(i, copy);
    p.ItemAsText(i);
  }
  // Typed reads raise on most items; a few indices cover them without drowning the run in
  // exception unwinding.
  for (int32_t i = -1; i <= 2; ++i) {
    Try([&] { p.ItemAsInt32(i); });
    Try([&] { p.ItemAsInt64(i); });
    Try([&] { p.ItemAsByte(i); });
  }
  p.Items();
}

// A packet that passed validation rebuilds to the same bytes from its items.
void CheckRebuild(const TKtPacket& p) {
  auto items = p.Items();
  if (!items) __builtin_trap();
  std::vector<PacketItem> parts(items->begin(), items->end());
  TKtPacket again = BuildPacket(p.Kind(), parts);
  if (again.Size() != p.Size() ||
      !std::equal(again.Bytes().begin(), again.Bytes().end(), p.Bytes().begin()))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);

  TKtPacket whole = TKtPacket::FromBytes(std::vector<uint8_t>(input.begin(), input.end()));
  ReadItemsUnchecked(whole);
  if (ValidatePacket(whole) == kPacketValid) {
    CheckRebuild(whole);
    ReadEveryKind(whole);
  }

  MemorySource source(input);
  for (;;) {
    PacketReadResult r = ReadPacket(source, kFuzzMaxPacketSize);
    if (r.status != PacketReadStatus::kOk) break;
    if (ValidatePacket(r.packet) != kPacketValid) __builtin_trap();
    ReadEveryKind(r.packet);
  }
  return 0;
}
