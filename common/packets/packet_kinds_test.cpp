// Every kind against bytes written out by hand from the wire layout, then read back.
#include "common/packets/packet_kinds.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>
#include "common/packets/packet_errors.h"

namespace vtx {
namespace {

// "10000000 52030000" -> bytes; blanks are ignored.
std::vector<uint8_t> Hex(std::string_view text) {
  // Non-hex characters are dropped first, so the expected bytes can be grouped by field. Integers
  // are written in wire order: "10000000" is the bytes 10 00 00 00, the little-endian 16.
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  // Takes two digits per byte. A lone digit at the end would be dropped silently, so write every
  // byte in full.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> BytesOf(const TKtPacket& p) {
  return {p.Bytes().begin(), p.Bytes().end()};
}

// std::span has no operator==, so views are copied into vectors before EXPECT_EQ compares them.
std::vector<uint8_t> Copy(std::span<const uint8_t> s) {
  return {s.begin(), s.end()};
}

// Checks the golden bytes and that a receiver would accept them.
void ExpectWire(const TKtPacket& p, const std::vector<uint8_t>& expected) {
  EXPECT_EQ(BytesOf(p), expected);
  EXPECT_EQ(ValidatePacket(p), kPacketValid);
}

TEST(PacketKinds, FatListRequestAndAnswer) {
  TKtPacket request = BuildFatListRequest({"/home"});
  // The layout that all expectations here follow: total size, kind and item count as int32, then
  // each item as an int32 length and its bytes. Here 12 + 4 + 5 = 21, or 0x15.
  ExpectWire(request, Hex("15000000 f4010000 01000000 05000000 2f686f6d65"));
  EXPECT_EQ(ReadFatListRequest(request).folder, "/home");

  TKtPacket answer = BuildFatListAnswer({"x"});
  ExpectWire(answer, Hex("19000000 f4010000 02000000 01000000 78 04000000 01000000"));
  EXPECT_EQ(ReadFatListAnswer(answer).listing, "x");
}

// The values are chosen to expose mistakes: 0x01020304 shows the byte order, the flags are not all
// equal so that a swap can show, and the exclude list stays empty to prove that an empty item
// still takes its place.
BackupRequest SampleRequest() {
  BackupRequest r;
  r.include_list = "/h";
  r.archive_path = "a.zip";
  r.file_list = {0xaa, 0xbb};
  r.encryption = 3;
  r.password = "pw";
  r.backup_locked = true;
  r.frag_threshold = 0x01020304;
  r.frag_size = 0x100000;
  r.can_cancel = true;
  return r;
}

TEST(PacketKinds, BackupRequest) {
  TKtPacket p = BuildBackupRequest(SampleRequest());
  // Twelve items need 12 + 12 * 4 = 60 bytes for header and lengths, plus 24 bytes of content: 84,
  // or 0x54.
  ExpectWire(p, Hex("54000000 58020000 0c000000"
                    "02000000 2f68"
                    "00000000"
                    "05000000 612e7a6970"
                    "02000000 aabb"
                    "01000000 03"
                    "02000000 7077"
                    "01000000 01"
                    "04000000 04030201"
                    "04000000 00001000"
                    "01000000 00"
                    "01000000 01"
                    "01000000 00"));
  EXPECT_EQ(ReadBackupRequest(p), SampleRequest());
}

// The request's items as the server would send them, for breaking one at a time.
std::vector<std::vector<uint8_t>> SampleRequestItems() {
  // The packet needs a name because Items() gives views into it; the loop copies them before it
  // goes out of scope.
  auto p = BuildBackupRequest(SampleRequest());
  auto views = p.Items();
  std::vector<std::vector<uint8_t>> items;
  for (auto item : *views) items.push_back(Copy(item));
  return items;
}

// Replaces one item at a time in an otherwise good request and expects the exact text and level.
// Both empty and wrongly sized items are tried, such as three and five bytes for the int32 items.
TEST(PacketKinds, BackupRequestChecksOfTheWorker) {
  struct Case {
    size_t item;
    std::vector<uint8_t> replacement;
    int32_t level;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, {}, 3000, "Lista archiwizowanych plików nie została określona."},
      {2, {}, 5000, "Nazwa pliku docelowego nie została określona."},
      {4, {0, 0}, 5000, "Nieznany rodzaj szyfrowania."},
      {4, {}, 5000, "Nieznany rodzaj szyfrowania."},
      {6, {}, 5000, "Parametr 6 nie jest poprawny."},
      {7, {1, 2, 3}, 5000, "Parametr 7 nie jest poprawny."},
      {8, {1, 2, 3, 4, 5}, 5000, "Parametr 8 nie jest poprawny."},
      {9, {1, 1}, 5000, "Parametr 9 nie jest poprawny."},
      {10, {}, 5000, "Parametr 10 nie jest poprawny."},
      {11, {0, 0, 0, 0}, 5000, "Parametr 11 nie jest poprawny."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts from a fresh set in each round, so that only the item under test is broken.
    auto items = SampleRequestItems();
    items[c.item] = c.replacement;
    std::vector<PacketItem> parts(items.begin(), items.end());
    try {
      ReadBackupRequest(BuildPacket(qpiBackUP, parts));
      // Reached only when nothing was thrown. An exception of another type is not caught below and
      // fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const EBackupRequestRejected& e) {
      EXPECT_STREQ(e.what(), c.text);
      EXPECT_EQ(e.Code(), c.level);
    }
  }
  // A request cut short fails at the first fixed-size item that is missing.
  auto items = SampleRequestItems();
  // Items 0 to 3 pass or need no check, so reading stops at item 4, the encryption byte.
  std::vector<PacketItem> first_four(items.begin(), items.begin() + 4);
  EXPECT_THROW(ReadBackupRequest(BuildPacket(qpiBackUP, first_four)), EVTXIvalidArgument);
  // Leaves out just the last item, number 11. It is reported with the same text as one of the
  // wrong size.
  std::vector<PacketItem> first_eleven(items.begin(), items.begin() + 11);
  try {
    ReadBackupRequest(BuildPacket(qpiBackUP, first_eleven));
    ADD_FAILURE() << "accepted";
  } catch (const EBackupRequestRejected& e) {
    EXPECT_STREQ(e.what(), "Parametr 11 nie jest poprawny.");
  }
}

TEST(PacketKinds, BackupFinishedWithEachResult) {
  TKtPacket p = BuildBackupFinished({"a.zip", kBackupResultAborted});
  // The result is negative as an int32, but its bits go out unchanged: 0x80004004 becomes 04 40 00
  // 80.
  ExpectWire(p, Hex("1d000000 62020000 02000000 05000000 612e7a6970 04000000 04400080"));
  for (int32_t result : {kBackupResultSuccess, kBackupResultAborted, kBackupResultFailed}) {
    auto back = ReadBackupFinished(BuildBackupFinished({"a.zip", result}));
    EXPECT_EQ(back.archive_path, "a.zip");
    EXPECT_EQ(back.result, result);
  }
  // Compared as unsigned, since the constant itself is a negative int32.
  EXPECT_EQ(static_cast<uint32_t>(kBackupResultFailed), 0x80004005u);
}

TEST(PacketKinds, ArchivePieceFromWorker) {
  const std::vector<uint8_t> data{1, 2, 3};
  // The offset is above 32 bits and its two halves differ (1 and 2), so a truncated offset or
  // swapped halves would show in the bytes.
  TKtPacket p = BuildArchivePiece({0x100000002LL, "a", data});
  ExpectWire(p, Hex("24000000 bc020000 03000000"
                    "08000000 0200000001000000"
                    "01000000 61"
                    "03000000 010203"));
  ArchivePiece back = ReadArchivePiece(p);
  EXPECT_EQ(back.offset, 0x100000002LL);
  EXPECT_EQ(back.archive_path, "a");
  EXPECT_EQ(Copy(back.data), data);
  // The data is a view into the packet, not a copy.
  EXPECT_EQ(back.data.data(), p.Bytes().data() + p.Bytes().size() - 3);
  // The path is there but item 2 is not; missing data must raise rather than read as an empty
  // piece.
  EXPECT_THROW(ReadArchivePiece(BuildPacket(qpiFile, {Int64Item(0), "a"})), EKTPInvalidParameter);
}

TEST(PacketKinds, RestorePieceFromServer) {
  // The data stays empty on purpose. It still goes out as an item of length zero, which the reader
  // accepts because the item exists.
  RestorePiece piece;
  piece.attributes = 0x20;
  piece.dos_time = 0x5a2b6c3d;
  piece.options = kRestoreOverwrite | kRestoreBesideIfInUse;
  piece.target_path = "/t";
  TKtPacket p = BuildRestorePiece(piece);
  // The two options combine to 1 | 2 = 3, and the closing zero length is the empty data item.
  ExpectWire(p, Hex("3a000000 bc020000 06000000"
                    "08000000 0000000000000000"
                    "04000000 20000000"
                    "04000000 3d6c2b5a"
                    "04000000 03000000"
                    "02000000 2f74"
                    "00000000"));
  RestorePiece back = ReadRestorePiece(p);
  EXPECT_EQ(back.offset, 0);
  EXPECT_EQ(back.attributes, 0x20);
  EXPECT_EQ(back.dos_time, 0x5a2b6c3d);
  EXPECT_EQ(back.options, 3);
  EXPECT_EQ(back.target_path, "/t");
  EXPECT_TRUE(back.data.empty());
  // An archive piece is not a restore piece: its item 1 is a text, not an int32.
  EXPECT_THROW(ReadRestorePiece(BuildArchivePiece({0, "abc", {}})), EKTPInvalidParameter);
}

TEST(PacketKinds, WorkerMessage) {
  TKtPacket p = BuildWorkerMessage({"ok", kLevelWarning});
  ExpectWire(p, Hex("1a000000 20030000 02000000 02000000 6f6b 04000000 b80b0000"));
  WorkerMessage back = ReadWorkerMessage(p);
  EXPECT_EQ(back.text, "ok");
  EXPECT_EQ(back.level, 3000);
}

TEST(PacketKinds, TimeRequestAndAnswer) {
  // A packet without items is still 16 bytes long: after the count of zero comes one more zero
  // word where the first item's length would stand.
  ExpectWire(BuildTimeRequest(), Hex("10000000 52030000 00000000 00000000"));
  // A real leap day, Thursday 29 February 2024. All eight values differ, so two exchanged fields
  // cannot go unnoticed.
  SystemTime t{2024, 2, 4, 29, 13, 14, 15, 999};
  TKtPacket answer = BuildTimeAnswer(t);
  ExpectWire(answer, Hex("20000000 52030000 01000000 10000000"
                         "e807 0200 0400 1d00 0d00 0e00 0f00 e703"));
  SystemTime back = ReadTimeAnswer(answer);
  EXPECT_EQ(back.year, 2024);
  EXPECT_EQ(back.month, 2);
  EXPECT_EQ(back.day_of_week, 4);
  EXPECT_EQ(back.day, 29);
  EXPECT_EQ(back.hour, 13);
  EXPECT_EQ(back.minute, 14);
  EXPECT_EQ(back.second, 15);
  EXPECT_EQ(back.milliseconds, 999);
  // First the item is missing altogether, then it is one byte short of the 16 that the record
  // needs.
  EXPECT_THROW(ReadTimeAnswer(BuildTimeRequest()), EKTPInvalidParameter);
  EXPECT_THROW(ReadTimeAnswer(BuildPacket(qpiTime, {std::vector<uint8_t>(15)})),
               EKTPInvalidParameter);
}

TEST(PacketKinds, WorkerVersionAndUpgrade) {
  TKtPacket version = BuildWorkerVersion("1.2");
  ExpectWire(version, Hex("13000000 84030000 01000000 03000000 312e32"));
  EXPECT_EQ(ReadWorkerVersion(version), "1.2");

  // These vectors must stay alive while the packet is built, since WorkerUpgrade holds only views
  // of them. Their different lengths reveal swapped items.
  const std::vector<uint8_t> worker{0x4d, 0x5a}, upgrader{0x7f};
  TKtPacket upgrade = BuildWorkerUpgrade({worker, upgrader});
  ExpectWire(upgrade, Hex("17000000 b6030000 02000000 02000000 4d5a 01000000 7f"));
  WorkerUpgrade back = ReadWorkerUpgrade(upgrade);
  EXPECT_EQ(Copy(back.worker_program), worker);
  EXPECT_EQ(Copy(back.upgrader_program), upgrader);
  // With only the worker program present, item 1 is missing and the read must fail.
  EXPECT_THROW(ReadWorkerUpgrade(BuildPacket(qpiWorkerUpgrade, {worker})), EKTPInvalidParameter);
}

TEST(PacketKinds, NoopIs2064Bytes) {
  TKtPacket p = BuildNoop();
  // Only the 16 bytes up to the item's length are spelled out; resize adds the 2048 zeros of the
  // padding, for 2064 (0x810) in all.
  std::vector<uint8_t> expected = Hex("10080000 14050000 01000000 00080000");
  expected.resize(2064, 0);
  ExpectWire(p, expected);
  EXPECT_EQ(p.Size(), 2064u);
}

TEST(PacketKinds, Registration) {
  TKtPacket p = BuildRegistration({"PC1", "1.0.0.2"});
  ExpectWire(p, Hex("1e000000 d0070000 02000000 03000000 504331 07000000 312e302e302e32"));
  Registration back = ReadRegistration(p);
  EXPECT_EQ(back.station_name, "PC1");
  EXPECT_EQ(back.version, "1.0.0.2");
}

TEST(PacketKinds, CancelShuttingDownAndInternalKinds) {
  // Cancel carries one int32 and so takes 12 + 4 + 4 = 20 bytes. The kinds without items below
  // differ only in their kind number.
  ExpectWire(BuildCancel(), Hex("14000000 280a0000 01000000 04000000 00000000"));
  ExpectWire(BuildShuttingDown(), Hex("10000000 1c0c0000 00000000 00000000"));
  ExpectWire(BuildServerTimeRequest(), Hex("10000000 13060000 00000000 00000000"));
  ExpectWire(BuildSendNoop(), Hex("10000000 94070000 00000000 00000000"));
  ExpectWire(BuildBackupBeforeShutdown(), Hex("10000000 9e070000 00000000 00000000"));
  // Called without an argument to cover the default group as well.
  TKtPacket on_start = BuildRunOnStart();
  ExpectWire(on_start, Hex("17000000 a8070000 01000000 07000000 4f4e5354415254"));
  EXPECT_EQ(ReadRunOnStart(on_start), "ONSTART");
}

TEST(PacketKinds, ExecCommandBothWays) {
  TKtPacket p = BuildExecCommand("dir");
  ExpectWire(p, Hex("13000000 88130000 01000000 03000000 646972"));
  EXPECT_EQ(ReadExecCommand(p), "dir");
  // An empty text survives the round trip as an item of length zero.
  EXPECT_EQ(ReadExecCommand(BuildExecCommand("")), "");
}

// Most numbers differ from their neighbours so that a shifted field shows in the golden bytes. The
// command text is far shorter than its area, which brings the zero fill into the test.
TWorkerSettings SampleSettings() {
  TWorkerSettings s;
  s.RESENDINTERVAL = 14000;
  s.READTIMEOUT = 0;
  s.SENDBUFFERSIZE = 16384;
  s.RECONNECTINTERVAL = 4000;
  s.CACHESIZE = 200000;
  s.BACKUPONSHUTDOWN = 1;
  s.BackupOnShutdownCanUserCancel = 1;
  s.CUSTOMBLOCKSIZE = 0;
  s.LEVEL = 4;
  s.PRIORITY = 2;
  s.READRETRY = 2;
  s.READRETRYDELAY = 100;
  s.COMMANDS = "abc";
  return s;
}

TEST(PacketKinds, SettingsBlock) {
  TKtPacket p = BuildSettings(SampleSettings());
  // The fixed fields take 44 bytes: five int32, two single bytes with two bytes of padding, then
  // five more int32. The command text starts right after them.
  std::vector<uint8_t> expected =
      Hex("3c400000 b80b0000 01000000 2c400000"  // header, item length 16428
          "b0360000 00000000 00400000 a00f0000 400d0300"
          "01 01 0000"
          "00000000 04000000 02000000 02000000 64000000"
          "616263");
  // The remaining bytes of the command area must be zero. 44 + 16384 = 16428 for the item, plus 16
  // before it.
  expected.resize(16 + 16428, 0);
  ExpectWire(p, expected);
  EXPECT_EQ(ReadSettings(p), SampleSettings());
}

TEST(PacketKinds, SettingsBlockOfAnotherLengthIsRefused) {
  const char* refused =
      "Nie można zaakceptować ustawień przekazanych przez serwer. Sprawdź zgodność wersji "
      "oprogramowania.";
  auto block = SerializeWorkerSettings(SampleSettings());
  // One byte short, one byte long and empty. The fields themselves stay good in the first two, so
  // the length alone causes the refusal.
  for (size_t size : {size_t{16427}, size_t{16429}, size_t{0}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> item(block);
    item.resize(size);
    try {
      ReadSettings(BuildPacket(qpiSettings, {item}));
      ADD_FAILURE() << "accepted";
    } catch (const EVTXException& e) {
      EXPECT_STREQ(e.what(), refused);
      EXPECT_EQ(e.Code(), 3000);
    }
  }
  // A packet with no item at all is refused too, since the reader treats the missing block as an
  // empty one.
  EXPECT_THROW(ReadSettings(BuildPacket(qpiSettings, {})), EVTXException);
}

TEST(PacketKinds, SettingsCommandsAreaLimits) {
  TWorkerSettings longest = SampleSettings();
  // The longest text that fits: the area has 16384 bytes and the last one is the terminator.
  longest.COMMANDS = std::string(16383, 'c');
  EXPECT_EQ(ParseWorkerSettings(SerializeWorkerSettings(longest)), longest);

  TWorkerSettings too_long = SampleSettings();
  // Sixteen characters more than the area holds. The serializer cuts the text to 16383 instead of
  // raising or growing the block.
  too_long.COMMANDS = std::string(16400, 'd');
  auto block = SerializeWorkerSettings(too_long);
  // ASSERT rather than EXPECT, because the lines below index into the block and rely on its size.
  ASSERT_EQ(block.size(), 16428u);
  EXPECT_EQ(block.back(), 0) << "the text must stay terminated";
  EXPECT_EQ(ParseWorkerSettings(block).COMMANDS, std::string(16383, 'd'));

  // An area without a terminator is not a text the worker can take.
  std::fill(block.begin() + 44, block.end(), 'e');
  // The fill starts at offset 44, just past READRETRYDELAY. The unterminated commands read as
  // empty while the fields before them keep their values, so the block as a whole is not refused.
  EXPECT_EQ(ParseWorkerSettings(block).COMMANDS, "");
  EXPECT_EQ(ParseWorkerSettings(block).READRETRYDELAY, 100);
}

}  // namespace
}  // namespace vtx
