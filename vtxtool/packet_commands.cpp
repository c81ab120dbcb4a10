// vtxtool packet: shows what a stored packet holds, item by item, for tracing a conversation
// between a worker and the server.
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/text_format.h"
#include "common/packets/packet.h"
#include "common/packets/packet_stream.h"
#include "platform/file_io.h"
#include "platform/file_stream.h"
#include "vtxtool/commands.h"

namespace vtxtool {
namespace {

constexpr size_t kHexShown = 64;

[[noreturn]] void Damaged(const std::string& reason) {
  throw std::runtime_error("uszkodzony pakiet: " + reason);
}

// Reads the file into memory, refusing anything but a regular file of at most max_size bytes. The
// size is tested before the buffer is allocated, so a huge file costs no memory.
std::vector<uint8_t> ReadPacketFile(const std::string& path, int64_t max_size) {
  auto status = vtx::fs::Status(path, true);
  if (!status || !status->is_regular) throw std::runtime_error("brak pliku: " + path);
  if (status->size > max_size)
    Damaged(vtx::FormatText("plik ma %D B, więcej niż największy przyjmowany pakiet (%D B)",
                            {status->size, max_size}));
  vtx::TFileStream file(path, vtx::fmOpenRead);
  std::vector<uint8_t> bytes(static_cast<size_t>(status->size));
  size_t done = 0;
  while (done < bytes.size()) {
    // A single Read may deliver less than was asked for, so the loop goes on from `done` until the
    // buffer is full or a read returns 0.
    size_t n = file.Read(bytes.data() + done, bytes.size() - done);
    if (n == 0) break;
    done += n;
  }
  // Cuts off the unread tail if the file became shorter after its size was taken; otherwise the
  // zero bytes there would pass for packet data.
  bytes.resize(done);
  return bytes;
}

// Length of the UTF-8 sequence starting at `p`, or 0 when it is not well formed.
size_t Utf8SequenceLength(const uint8_t* p, size_t left) {
  // The high bits of the first byte give the length: 0xC5 shifted right by 5 is 6, so two bytes. A
  // continuation byte such as 0x82 matches no pattern and gives 0.
  size_t length = p[0] < 0x80           ? 1
                  : (p[0] >> 5) == 0x6  ? 2
                  : (p[0] >> 4) == 0xe  ? 3
                  : (p[0] >> 3) == 0x1e ? 4
                                        : 0;
  // The comparison with `left` keeps the loop below inside the buffer when an item ends in the
  // middle of a character.
  if (length == 0 || length > left) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((p[i] & 0xc0) != 0x80) return 0;
  return length;
}

// Decides for the item as a whole: one control byte or broken sequence makes DescribeItem show all
// of it as hex.
bool IsPrintableText(vtx::ItemBytes bytes) {
  for (size_t i = 0; i < bytes.size();) {
    uint8_t c = bytes[i];
    // The three control characters let through are the ones QuotedText has an escape for; allow
    // another here and it would reach the output raw.
    if (c < 0x20 && c != '\r' && c != '\n' && c != '\t') return false;
    if (c == 0x7f) return false;
    size_t n = Utf8SequenceLength(bytes.data() + i, bytes.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Keeps an item on one output line by escaping line breaks and tabs, and quotes and backslashes so
// that the end of the text stays clear. Other bytes are copied as they are, which keeps multi-byte
// characters whole.
std::string QuotedText(vtx::ItemBytes bytes) {
  std::string out = "\"";
  for (uint8_t c : bytes) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string HexText(vtx::ItemBytes bytes) {
  std::string out;
  // Room for the longest piece: a space, two digits and the closing zero.
  char digits[4];
  for (size_t i = 0; i < bytes.size() && i < kHexShown; ++i) {
    std::snprintf(digits, sizeof digits, i ? " %02x" : "%02x", bytes[i]);
    out += digits;
  }
  if (bytes.size() > kHexShown) out += vtx::FormatText(" ... (pierwsze %D B)", {kHexShown});
  return out;
}

// An item carries no type here, so its kind is guessed from its bytes, and items of 4 or 8 bytes
// also get a number. The bytes 01 00 00 00 give "4 B, hex: 01 00 00 00, int32: 1", while the text
// "abcd" is shown both quoted and as 1684234849.
std::string DescribeItem(vtx::ItemBytes item) {
  std::string out = vtx::FormatText("%D B", {item.size()});
  if (item.empty()) return out + ", pusty";
  if (IsPrintableText(item))
    out += ", tekst: " + QuotedText(item);
  else
    out += ", hex: " + HexText(item);
  if (item.size() == 4) out += vtx::FormatText(", int32: %D", {vtx::LoadLE<int32_t>(item.data())});
  if (item.size() == 8) out += vtx::FormatText(", int64: %D", {vtx::LoadLE<int64_t>(item.data())});
  return out;
}

// Names the reason for a packet that ValidatePacket has already rejected. The tests run from the
// header inwards, and the last line is reached by elimination, so it must not be called for a
// valid packet.
std::string DamageReason(const vtx::TKtPacket& p) {
  if (p.TotalLength() < vtx::kSmallestPacketSize)
    return vtx::FormatText("długość całkowita %D B jest mniejsza niż 16 B", {p.TotalLength()});
  // The cast to an unsigned type is sound because lengths below the smallest packet size, negative
  // ones included, have returned above.
  if (static_cast<size_t>(p.TotalLength()) != p.Size())
    return vtx::FormatText("długość całkowita %D B nie zgadza się z rozmiarem pliku %D B",
                           {p.TotalLength(), p.Size()});
  if (p.Count() < 0) return vtx::FormatText("ujemna liczba elementów %D", {p.Count()});
  return vtx::FormatText("elementy nie wypełniają dokładnie %D B pakietu", {p.TotalLength()});
}

int64_t ParseSize(const std::string& text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so the end is compared too: "64k"
  // parses as 64 but is refused. A number too large for 64 bits arrives as an error.
  if (error != std::errc() || end != text.data() + text.size() || value < vtx::kSmallestPacketSize)
    throw std::runtime_error("niepoprawny rozmiar: " + text + " (liczba bajtów, co najmniej 16)");
  return value;
}

int RunPacket(const Args& args) {
  Options o(args, {"--max"});
  if (o.Positional().size() != 1)
    throw std::runtime_error("użycie: vtxtool packet [--max BAJTY] PLIK");
  int64_t max_size = vtx::kDefaultMaxPacketSize;
  if (auto max = o.Value("--max")) max_size = ParseSize(*max);

  auto bytes = ReadPacketFile(o.Positional()[0], max_size);
  // Checked before the bytes become a packet, because the header fields printed below are read
  // from them.
  if (bytes.size() < static_cast<size_t>(vtx::kSmallestPacketSize))
    Damaged(vtx::FormatText("plik ma %D B, a najmniejszy pakiet ma 16 B", {bytes.size()}));
  auto packet = vtx::TKtPacket::FromBytes(std::move(bytes));

  std::printf("Rodzaj pakietu: %d (%s)\n", packet.Kind(),
              vtx::PacketKindName(packet.Kind()).c_str());
  // The header is printed before the verdict, so a damaged packet still shows the values that give
  // it away.
  std::printf("Długość całkowita: %d B\n", packet.TotalLength());
  std::printf("Liczba elementów: %d\n", packet.Count());
  const int check = vtx::ValidatePacket(packet);
  std::printf("Wynik sprawdzenia: %d (%s)\n", check,
              check == vtx::kPacketValid ? "poprawny" : "uszkodzony");
  // The error text goes to stderr from main; flushing first keeps the header above it when both
  // streams end in the same place.
  std::fflush(stdout);
  if (check != vtx::kPacketValid) Damaged(DamageReason(packet));

  // Reached only for a packet that passed validation, which is what allows the result to be
  // dereferenced without a test.
  auto items = packet.Items();
  for (size_t i = 0; i < items->size(); ++i)
    std::printf("Element %zu: %s\n", i, DescribeItem((*items)[i]).c_str());
  return 0;
}

Registrar packet({"packet", "packet [--max BAJTY] PLIK", RunPacket});

}  // namespace
}  // namespace vtxtool
