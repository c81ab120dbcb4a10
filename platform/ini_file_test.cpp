/*
 * Runs IniFile against real files in a temporary folder. The read tests write a text by hand and
 * ask for values, the write tests compare the whole file afterwards, and the refusal tests expect
 * an exception. Where a test writes and then reads through one object, the read sees the new text
 * because nothing is kept in memory between calls.
 */
#include "platform/ini_file.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

using testing::FileText;
using testing::WriteText;

TEST(IniFile, MissingFileGivesDefaults) {
  testing::TempFolder folder;
  IniFile ini(folder / "absent.ini");
  EXPECT_EQ(ini.ReadString("CONNECTION", "HOST", "127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(ini.ReadInteger("CONNECTION", "PORT", 4531), 4531);
  EXPECT_FALSE(ini.ValueExists("CONNECTION", "HOST"));
  EXPECT_TRUE(ini.ReadSectionValues("Mappings").empty());
}

TEST(IniFile, ReadsSectionsAndKeysWithoutRegardToCase) {
  testing::TempFolder folder;
  // The second HOST, under [Other], would surface if a lookup ran past the end of its own section.
  WriteText(folder / "a.ini",
            "; comment\r\n[Connection]\r\n Host = backup01 \r\nPORT=0x11B3\r\n"
            "BAD=12ab\r\nNEG=-5\r\n[Mappings]\r\nX:=//srv/share;jan;tajne\r\n"
            "no equals sign\r\n\r\n[Other]\r\nHOST=wrong\r\n");
  IniFile ini(folder / "a.ini");
  EXPECT_EQ(ini.ReadString("CONNECTION", "host", ""), "backup01");
  // 0x11B3 is 4096 + 256 + 176 + 3 = 4531.
  EXPECT_EQ(ini.ReadInteger("connection", "PORT", 0), 4531);
  // Leading digits are not enough: "12ab" gives the default 77, not 12.
  EXPECT_EQ(ini.ReadInteger("CONNECTION", "BAD", 77), 77);
  EXPECT_EQ(ini.ReadInteger("CONNECTION", "NEG", 0), -5);
  // The line without "=" and the empty line are left out, and the ";" inside a value starts no
  // comment.
  EXPECT_EQ(ini.ReadSectionValues("MAPPINGS"),
            (std::vector<std::string>{"X:=//srv/share;jan;tajne"}));
}

TEST(IniFile, WriteReplacesOrAddsAndKeepsTheRest) {
  testing::TempFolder folder;
  std::string path = folder / "w.ini";
  WriteText(path, "; keep me\n[CONNECTION]\nHOST=a\n\n[COMMANDS]\nCOMMANDBIN=x\n");
  IniFile ini(path);
  ini.WriteString("connection", "host", "b");
  ini.WriteInteger("CONNECTION", "RECONNECTINTERVAL", 9000);
  ini.WriteString("NEW", "KEY", "v=w");
  // The replaced line takes the caller's spelling "host", the new key lands before the blank line
  // that ends its section, and a new section is set off by a blank line.
  EXPECT_EQ(FileText(path),
            "; keep me\n[CONNECTION]\nhost=b\nRECONNECTINTERVAL=9000\n\n[COMMANDS]\n"
            "COMMANDBIN=x\n\n[NEW]\nKEY=v=w\n");
  // Only the first "=" divides key from value.
  EXPECT_EQ(ini.ReadString("NEW", "KEY", ""), "v=w");
}

TEST(IniFile, NewFileIsPrivateAndAnExistingOneKeepsItsMode) {
  testing::TempFolder folder;
  IniFile fresh(folder / "fresh.ini");
  fresh.WriteString("S", "K", "1");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "fresh.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  WriteText(folder / "old.ini", "[S]\n");
  ::chmod((folder / "old.ini").c_str(), 0640);
  // 0640 differs from the default create mode 0600, so a rewrite that applied the create mode
  // would show here.
  IniFile(folder / "old.ini").WriteString("S", "K", "2");
  ASSERT_EQ(::stat((folder / "old.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(IniFile, RefusesTextsThatWouldBreakTheLineForm) {
  testing::TempFolder folder;
  IniFile ini(folder / "r.ini");
  // Written as it stands, this value would add a HOST line of its own.
  EXPECT_THROW(ini.WriteString("S", "K", "a\nHOST=evil"), EVTXIvalidArgument);
  EXPECT_THROW(ini.WriteString("S", "K=x", "a"), EVTXIvalidArgument);
  EXPECT_THROW(ini.WriteString("S]", "K", "a"), EVTXIvalidArgument);
  EXPECT_FALSE(ini.ValueExists("S", "K"));
}

TEST(IniFile, WriteIntoAMissingFolderRaisesWithTheReason) {
  testing::TempFolder folder;
  IniFile ini(folder / "no/such/folder.ini");
  EXPECT_THROW(ini.WriteString("S", "K", "v"), EInOutError);
}

}  // namespace
}  // namespace vtx
