#include "server/catalog/legacy_commands.h"

#include <gtest/gtest.h>

#include "common/commands.h"

namespace vtx {
namespace {

std::string OldList(const std::vector<std::string>& lines) {
  return EncryptCommandList(CommandListText(lines));
}

TEST(LegacyCommands, MappingsBecomeNetworkResources) {
  struct Case {
    const char* line;
    const char* resource;
  } cases[] = {
      {"AUTO TRUE MAP x:=\\\\srv\\dane;jan;haslo", "x:,\\\\srv\\dane,jan,haslo"},
      {"AUTO TRUE FTPUSE \"f: ftp.example /USER:jan haslo\"", "f:,ftp.example,haslo,jan,"},
      {"AUTO TRUE FTPUSE \"f: ftp.example\"", "f:,ftp.example"},
  };
  for (const Case& c : cases) {
    TLegacyConversion r = ConvertLegacyCommands(OldList({c.line}), "");
    EXPECT_EQ(r.network_resources, c.resource) << c.line;
    EXPECT_TRUE(r.converted);
  }
  EXPECT_EQ(ConvertLegacyCommands(OldList({"AUTO TRUE MAP a:=x", "AUTO TRUE MAP b:=y"}), "")
                .network_resources,
            "a:,x,b:,y");
}

TEST(LegacyCommands, GroupsGoAfterTheirEventsAndUnknownEventsDrop) {
  const std::string tmpl =
      "function OnStart(App)\r\n{\r\n}\r\nfunction BeforeBackup(Comp, Task, File)\r\n{\r\n}\r\n";
  TLegacyConversion r = ConvertLegacyCommands(
      OldList({"BEFOREBACKUP FALSE \"C:\\Program Files\\x.exe\" \"-a \"\"b\"\"\"",
               "AFTERBACKUP TRUE y.exe z", "ONSTART TRUE a.exe b"}),
      tmpl);
  EXPECT_TRUE(r.converted);
  EXPECT_EQ(r.script,
            "function OnStart(App)\r\n"
            "  SScript.Run(\"a.exe b\" , 1);\r\n"
            "{\r\n}\r\n"
            "function BeforeBackup(Comp, Task, File)\r\n"
            "  SScript.Run(\"\\\"C:\\\\Program Files\\\\x.exe\\\" -a \\\"b\\\"\"  + Comp + \" \" + "
            "Task + \" \" + File, 0);\r\n"
            "{\r\n}\r\n");
}

TEST(LegacyCommands, LinesThatAreNotCommandsAreSkipped) {
  TLegacyConversion r = ConvertLegacyCommands(
      OldList({"ONSTART TRUE", "ONSTART NIE a.exe b", "INNE TRUE a.exe b"}), "OnStart\r\n");
  EXPECT_FALSE(r.converted);
  EXPECT_EQ(r.script, "OnStart\r\n");
  EXPECT_FALSE(ConvertLegacyCommands("", "").converted);
}

}  // namespace
}  // namespace vtx
