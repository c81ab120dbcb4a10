// vtxtool packet on packet files written byte by byte from the wire layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/folder_test_support.h"
#include "platform/process.h"

namespace vtx {
namespace {

// Little-endian, lowest byte first: 3000 is 0x0BB8 and becomes b8 0b 00 00. The cast to unsigned
// makes the shifts of a negative value fill with zeros.
void AppendInt32(std::string& out, int32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
}

// A packet as the wire carries it: total length, kind, count, then (length, bytes) items.
std::string Packet(int32_t kind, const std::vector<std::string>& items) {
  std::string body;
  for (const auto& item : items) {
    AppendInt32(body, static_cast<int32_t>(item.size()));
    body += item;
  }
  // A packet without items still carries four zero bytes after the header, which brings it to the
  // 16-byte minimum while its count stays 0.
  if (items.empty()) AppendInt32(body, 0);
  std::string out;
  // The length counts the whole packet, itself included: 12 bytes for the three header numbers
  // plus the body. One item "dir" gives 12 + 4 + 3 = 19.
  AppendInt32(out, static_cast<int32_t>(12 + body.size()));
  AppendInt32(out, kind);
  AppendInt32(out, static_cast<int32_t>(items.size()));
  return out + body;
}

class PacketTool : public ::testing::Test {
 protected:
  // Options go into the command line unquoted and directly before the path, so a non-empty value
  // must end with a space, as "--max 2000 " does.
  CapturedRun Run(const std::string& bytes, const std::string& options = "") {
    const std::string path = folder_ / "packet.bin";
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the tool opens the file. Each call overwrites the previous packet.
    std::ofstream(path, std::ios::binary) << bytes;
    return RunCaptured(
        ShellQuote(std::string(VTX_BIN_DIR) + "/vtxtool") + " packet " + options + ShellQuote(path),
        30000);
  }

  testing::TempFolder folder_;
};

TEST_F(PacketTool, ShowsEveryItemOfAMessage) {
  std::string level;
  AppendInt32(level, 3000);
  // The text is 20 bytes in UTF-8, so the total is 12 + (4 + 20) + (4 + 4) = 44.
  CapturedRun run = Run(Packet(800, {"Zażółć\r\ngęślą", level}));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // Compared as a whole, so an extra or reordered line fails. The line break inside the text must
  // come out escaped, keeping each element on one line.
  EXPECT_EQ(run.output,
            "Rodzaj pakietu: 800 (qpiMessage)\n"
            "Długość całkowita: 44 B\n"
            "Liczba elementów: 2\n"
            "Wynik sprawdzenia: 0 (poprawny)\n"
            "Element 0: 20 B, tekst: \"Zażółć\\r\\ngęślą\"\n"
            "Element 1: 4 B, hex: b8 0b 00 00, int32: 3000\n");
}

TEST_F(PacketTool, BinaryItemsAsHexAndNumbers) {
  std::string offset;
  // The low half comes first, so the 2 that follows lands in the upper 32 bits.
  AppendInt32(offset, 0);
  AppendInt32(offset, 2);  // 2^33 as int64
  std::string data;
  // Bytes 00 to 45 in hex, six more than the 64 the tool prints: 3f is the last one shown and 40
  // would be the first one too many.
  for (int i = 0; i < 70; ++i) data += static_cast<char>(i);
  CapturedRun run = Run(Packet(700, {offset, "", data}));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("Rodzaj pakietu: 700 (qpiFile)\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Element 0: 8 B, hex: 00 00 00 00 02 00 00 00, int64: 8589934592\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Element 1: 0 B, pusty\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Element 2: 70 B, hex: 00 01 02"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("3e 3f ... (pierwsze 64 B)\n"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(" 40"), std::string::npos) << "more than 64 bytes shown";
}

TEST_F(PacketTool, UnknownKindAndEmptyPacket) {
  // An unknown kind is no damage: the tool prints the number in place of a name and still exits
  // with 0.
  CapturedRun run = Run(Packet(4711, {}));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("Rodzaj pakietu: 4711 (Nieznany rodzaj pakietu: 4711)\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Długość całkowita: 16 B\n"), std::string::npos);
}

TEST_F(PacketTool, DamagedFilesFailWithAReason) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string options;
    const char* reason;
  };
  std::string bad_count = Packet(5000, {"dir"});
  // Offset 8 is the lowest byte of the count, which now promises two items. The length still
  // matches the 19-byte file, so only the walk over the items can find the mismatch.
  bad_count[8] = 2;
  std::string trailing = Packet(5000, {"dir"}) + "x";
  std::string cut = Packet(5000, {"dir"});
  // The file drops to 18 bytes while its header still declares 19.
  cut.pop_back();
  // Each entry breaks a different rule. The last one is well formed, but its 12 + 4 + 2048 = 2064
  // bytes exceed the limit set by its own option.
  const std::vector<Case> cases = {
      {"shorter than a packet", "abc", "", "plik ma 3 B, a najmniejszy pakiet ma 16 B"},
      {"count beyond the items", bad_count, "", "elementy nie wypełniają dokładnie 19 B"},
      {"bytes after the packet", trailing, "",
       "długość całkowita 19 B nie zgadza się z rozmiarem pliku 20 B"},
      {"cut short", cut, "", "długość całkowita 19 B nie zgadza się z rozmiarem pliku 18 B"},
      {"above the maximum", Packet(1300, {std::string(2048, '\0')}), "--max 2000 ",
       "plik ma 2064 B, więcej niż największy przyjmowany pakiet (2000 B)"},
  };
  for (const auto& c : cases) {
    // The cases share the same assertions, so the trace tells which one failed.
    SCOPED_TRACE(c.what);
    CapturedRun run = Run(c.bytes, c.options);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find(std::string("vtxtool: uszkodzony pakiet: ") + c.reason),
              std::string::npos)
        << run.output;
    // A damaged packet must be rejected before any element is listed. The capital letter matters,
    // as one of the reasons contains "elementy".
    EXPECT_EQ(run.output.find("Element "), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace vtx
