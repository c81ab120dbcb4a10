/*
 * Checks the path helpers with tables of inputs and expected results, then the checks
 * PrepareRequest makes on a whole backup request. FakeEnvironment and a folder lambda stand in for
 * the process environment and the disk, so the path tests do not depend on the machine. The
 * request tests start from ValidItems, damage single items and compare the text and level of the
 * exception. The last test changes one request step by step, so its checks depend on their order.
 */
#include "worker/backup_paths.h"

#include <map>

#include <gtest/gtest.h>

#include "common/packets/packet_kinds.h"
#include "common/settings_cipher.h"
#include "worker/backup_job.h"

namespace vtx::worker {
namespace {

using Strings = std::vector<std::string>;

std::optional<std::string> FakeEnvironment(const std::string& name) {
  // DANE has no leading "/", so an include entry starting with it still needs the root added.
  // PUSTA is set but empty, which differs from a name that is not set.
  static const std::map<std::string, std::string> values = {
      {"HOME", "/home/jan"}, {"DANE", "srv/dane"}, {"PUSTA", ""}};
  auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

// Values go in as they stand, so "/home/jan" after a "/" leaves "//". In "%NIEMA%HOME%" the
// unknown name gives up its closing "%", which then opens "%HOME%". A single "%" and the empty
// name in "%%" stay as written.
TEST(BackupPaths, EnvironmentVariablesAreExpanded) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"%HOME%/Dokumenty", "/home/jan/Dokumenty"},
      {"/x/%DANE%/%HOME%", "/x/srv/dane//home/jan"},
      {"%NIEMA%/a", "%NIEMA%/a"},
      {"%NIEMA%HOME%", "%NIEMA/home/jan"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"a%PUSTA%b", "ab"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExpandEnvironment(c.text, FakeEnvironment), c.expected) << c.text;
}

TEST(BackupPaths, ListsArePreparedForTheOneRoot) {
  struct Case {
    const char* text;
    bool include;
    Strings expected;
  } cases[] = {
      {"*.doc", true, {"/*.doc"}},
      {"home/jan/*.*", true, {"/home/jan/*.*"}},
      {"/b/*,/A/*,/a/*,/b/*", true, {"/A/*", "/a/*", "/b/*"}},
      {"%HOME%/*.txt,\"/z/z z/*\"", true, {"/home/jan/*.txt", "/z/z z/*"}},
      {"%DANE%/*", true, {"/srv/dane/*"}},
      {"*.tmp,pagefile.sys,*/Temp/*", false, {"*.tmp", "*/Temp/*", "pagefile.sys"}},
      {"", false, {}},
      {",,", true, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PreparePathList(c.text, c.include, FakeEnvironment), c.expected) << c.text;
}

TEST(BackupPaths, ExactAndWriterMasks) {
  auto folder = [](const std::string& path) { return path == "/home/jan"; };
  struct Case {
    Strings include;
    Strings exact;
    Strings writer;
  } cases[] = {
      {{"/*.*"}, {"/*"}, {"/*"}},
      {{"/home/*/Dokumenty/*.doc"}, {"/home/*/Dokumenty/*.doc"}, {"/home/*"}},
      {{"/home/*/A/*.doc", "/home/*/B/*.doc"}, {"/home/*/A/*.doc", "/home/*/B/*.doc"}, {"/home/*"}},
      {{"/home/jan"}, {"/home/jan", "/home/jan/*"}, {"/home/jan"}},
      {{"/home/jan/a.txt"}, {"/home/jan/a.txt"}, {"/home/jan/a.txt"}},
      {{"/srv/*.d?c"}, {"/srv/*.d?c"}, {"/srv/*.d?c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExactIncludeMasks(c.include, folder), c.exact) << c.include[0];
    EXPECT_EQ(WriterMasks(c.include), c.writer) << c.include[0];
  }
}

TEST(BackupPaths, MasksMatchWithoutRegardToCase) {
  struct Case {
    const char* path;
    const char* mask;
    bool include;
    bool exclude;
  } cases[] = {
      {"/home/jan/a.DOC", "/home/*/*.doc", true, true},
      {"/home/jan/sub/deep/a.doc", "/home/jan/*.doc", true, true},
      {"/home/jan/a.doc", "/HOME/JAN/A.DOC", true, true},
      {"/home/jan/ab.doc", "/home/jan/a?.doc", true, true},
      {"/home/jan/a.doc", "/home/jan/a?.doc", false, false},
      {"/home/zażółć/x", "/home/za?ółć/*", true, true},
      {"/var/tmp/Temp/x.bin", "*/temp/*", true, true},
      {"/home/jan/notatki.TMP", "*.tmp", true, true},
      {"/home/jan/pagefile.sys", "pagefile.sys", false, true},
      {"/home/jan/pagefile.sys.bak", "pagefile.sys", false, false},
      {"/home/tmp.d/a.txt", "tmp.*", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesIncludeMask(c.path, c.mask), c.include) << c.path << " " << c.mask;
    EXPECT_EQ(MatchesExcludeMask(c.path, c.mask), c.exclude) << c.path << " " << c.mask;
  }
}

TEST(BackupPaths, AccessCheckLooksAtTheFolderBeforeAWildcard) {
  struct Case {
    const char* entry;
    const char* path;
    bool folder;
  } cases[] = {
      {"/home/jan/*.doc", "/home/jan/", true},
      {"/home/*/Dokumenty/*", "/home/", true},
      {"/*", "/", true},
      {"/home/jan/a?.txt", "/home/jan/", true},
      {"/home/jan/a.txt", "/home/jan/a.txt", false},
  };
  for (const auto& c : cases) {
    AccessCheck check = AccessCheckOf(c.entry);
    EXPECT_EQ(check.path, c.path) << c.entry;
    EXPECT_EQ(check.folder, c.folder) << c.entry;
  }
}

TEST(BackupPaths, NamesAndShortenedPaths) {
  EXPECT_EQ(StoredNameOf("/home/jan/a.txt"), "home/jan/a.txt");
  EXPECT_EQ(StoredNameOf("/"), "");
  EXPECT_EQ(WithoutFragmentNumber("home/big.iso/00000012"), "home/big.iso");
  EXPECT_EQ(WithoutFragmentNumber("home/big.iso"), "home/big.iso");
  // The "/" is in the right place here, but the last of the eight characters is no digit.
  EXPECT_EQ(WithoutFragmentNumber("home/a/1234567x"), "home/a/1234567x");
  EXPECT_EQ(CompactPath("/home/a.txt", 30), "/home/a.txt");
  // "/raport.doc" takes 11 of the 30 bytes and the dots 3, which leaves 16 for "/home/jan/Dokume".
  EXPECT_EQ(CompactPath("/home/jan/Dokumenty/projekty/raport.doc", 30),
            "/home/jan/Dokume.../raport.doc");
  // The name alone is too long, so its first 27 bytes are kept and the dots follow.
  EXPECT_EQ(CompactPath("/x/a-very-long-file-name-for-the-suffix.iso", 30),
            "/a-very-long-file-name-for-...");
  // The name takes 7 bytes and the dots 3, leaving 10 for the head. The tenth byte would be the
  // first half of an "ą", so the head ends at 9 and the result has 19 bytes.
  std::string polish = CompactPath("/ąąąąąąąąąąąąąąąąąąąą/ż.txt", 20);
  EXPECT_LE(polish.size(), 20u);
  EXPECT_EQ(polish, "/ąąąą.../ż.txt");  // no character is cut in two
}

std::vector<uint8_t> TextItem(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// A valid request's twelve items.
std::vector<std::vector<uint8_t>> ValidItems() {
  // The position in this list is the index a Fault uses: 0 is the include list, 2 the target path,
  // 4 the kind of encryption. Items 1, 3 and 5 may be empty.
  return {TextItem("/home/*"),
          {},
          TextItem("/store/PC.VTF/(Dzienne)20240101vtx120000000.zip"),
          {},
          {0},
          {},
          {0},
          Int32Item(0),
          Int32Item(0),
          {0},
          {0},
          {0}};
}

// Requests with faults: the text and level of the first fault in item order.
TEST(BackupRequestChecks, EachFaultHasItsTextAndLevel) {
  struct Fault {
    int index;
    std::vector<uint8_t> value;
  };
  // keep_items below 12 cuts off the end of the request. With 10 the first absent item, 10, is
  // reported; with 5 it is item 6, because an absent item 5 is no fault. Only the empty include
  // list has level 3000.
  struct Case {
    std::vector<Fault> faults;
    size_t keep_items;
    const char* text;
    int32_t level;
  } cases[] = {
      {{{0, {}}}, 12, "Lista archiwizowanych plików nie została określona.", 3000},
      {{{0, {}}, {2, {}}}, 12, "Lista archiwizowanych plików nie została określona.", 3000},
      {{{2, {}}, {4, {}}}, 12, "Nazwa pliku docelowego nie została określona.", 5000},
      {{{4, {1, 0}}, {6, {}}}, 12, "Nieznany rodzaj szyfrowania.", 5000},
      {{{6, {1, 1}}}, 12, "Parametr 6 nie jest poprawny.", 5000},
      {{{7, {1, 1, 1}}}, 12, "Parametr 7 nie jest poprawny.", 5000},
      {{{8, std::vector<uint8_t>(8)}}, 12, "Parametr 8 nie jest poprawny.", 5000},
      {{{9, {}}}, 12, "Parametr 9 nie jest poprawny.", 5000},
      {{}, 10, "Parametr 10 nie jest poprawny.", 5000},
      {{{11, {0, 0}}}, 12, "Parametr 11 nie jest poprawny.", 5000},
      {{}, 5, "Parametr 6 nie jest poprawny.", 5000},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<uint8_t>> items = ValidItems();
    for (const auto& fault : c.faults) items[fault.index] = fault.value;
    // Cut only after the faults are set, so their indexes are within the list.
    items.resize(c.keep_items);
    std::vector<PacketItem> packet_items(items.begin(), items.end());
    TKtPacket packet = BuildPacket(qpiBackUP, packet_items);
    try {
      PrepareRequest(packet, "PC");
      ADD_FAILURE() << c.text << ": accepted";
    } catch (const EBackupRequestRejected& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_EQ(e.Code(), c.level) << c.text;
    }
  }
  // The undamaged items must pass, or the rejections above would not show that the fault caused
  // them.
  std::vector<std::vector<uint8_t>> items = ValidItems();
  std::vector<PacketItem> packet_items(items.begin(), items.end());
  EXPECT_NO_THROW(PrepareRequest(BuildPacket(qpiBackUP, packet_items), "PC"));
}

TEST(BackupRequestChecks, PasswordIsDecipheredUnderTheStationName) {
  BackupRequest r;
  r.include_list = "home/*";
  r.archive_path = "/store/PC.VTF/(Dzienne)20240101vtx120000000.zip";
  r.encryption = 2;
  r.password = EncryptSettingText("tajne hasło", "PC", true);
  PreparedRequest prepared = PrepareRequest(BuildBackupRequest(r), "PC");
  EXPECT_EQ(prepared.password, "tajne hasło");
  EXPECT_EQ(prepared.crypto_method, 2);
  EXPECT_EQ(prepared.task_name, "Dzienne");
  EXPECT_EQ(prepared.include, Strings{"/home/*"});
  // Under another station's name the password does not come out, and without one nothing is
  // encrypted.
  EXPECT_NE(PrepareRequest(BuildBackupRequest(r), "INNY").password, "tajne hasło");
  // encryption is still 2 here, so the method 0 comes from the empty password alone. The next step
  // turns this round: a password with encryption 0 is dropped.
  r.password.clear();
  EXPECT_EQ(PrepareRequest(BuildBackupRequest(r), "PC").crypto_method, 0);
  r.password = EncryptSettingText("x", "PC", true);
  r.encryption = 0;
  EXPECT_EQ(PrepareRequest(BuildBackupRequest(r), "PC").password, "");
  // The task name comes from the parentheses in the archive's file name; without them it is empty.
  r.archive_path = "/store/PC.VTF/archiwum.zip";
  EXPECT_EQ(PrepareRequest(BuildBackupRequest(r), "PC").task_name, "");
}

}  // namespace
}  // namespace vtx::worker
