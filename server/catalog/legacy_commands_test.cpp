/*
 * Feeds command lines of the old format through ConvertLegacyCommands and checks the resources,
 * the script and the `converted` flag. OldList builds the stored form of the lines, so the cases
 * also pass through the deciphering and comma-text steps. AUTO lines may change only the resources
 * and event lines only the script, which is why the tables check both outputs for each line.
 */
#include "server/catalog/legacy_commands.h"

#include <gtest/gtest.h>

#include "base/comma_text.h"
#include "common/commands.h"

namespace vtx {
namespace {

// The inverse of what the converter does first: the lines are joined to one list text and then
// enciphered.
std::string OldList(const std::vector<std::string>& lines) {
  return EncryptCommandList(CommandListText(lines));
}

// Each event name stands on one line only, so the place where a call must appear is unambiguous.
const char kTemplate[] =
    "function OnStart(App)\r\n{\r\n}\r\n"
    "function BeforeBackup(Comp, Task, File)\r\n{\r\n}\r\n"
    "function AfterBackup(Comp, Task, File, Error)\r\n{\r\n}\r\n";

// A MAP line splits at ":=" and then at semicolons: "z:=//srv/a;u;p;dalej" gives five parts, the
// resize to four drops "dalej", and an empty comment makes five again. An FTPUSE line splits at
// blanks, ignores repeated ones, and finds the user by its "/USER:" prefix wherever it stands
// after the site.
TEST(LegacyCommands, MappingsBecomeNetworkResourcesOfFiveFields) {
  struct Case {
    const char* line;
    std::vector<std::string> resource;  // empty: the line gives none
  } cases[] = {
      {"AUTO TRUE MAP x:=\\\\srv\\dane;jan;haslo", {"x:", "\\\\srv\\dane", "jan", "haslo", ""}},
      {"AUTO TRUE MAP \"y:=//srv/moje dane;jan\"", {"y:", "//srv/moje dane", "jan", "", ""}},
      {"AUTO FALSE MAP z:=//srv/a;u;p;dalej", {"z:", "//srv/a", "u", "p", ""}},
      {"AUTO 1 map a:=//s/x", {"a:", "//s/x", "", "", ""}},
      {"AUTO TRUE MAP \"b:=//s/x,y\"", {"b:", "//s/x,y", "", "", ""}},
      // The FTPUSE form "drive site password /USER:user" gives user before password.
      {"AUTO TRUE FTPUSE \"f: ftp.example haslo /USER:jan\"",
       {"f:", "ftp.example", "jan", "haslo", ""}},
      {"AUTO TRUE FTPUSE \"f: ftp.example /USER:jan haslo\"",
       {"f:", "ftp.example", "jan", "haslo", ""}},
      {"AUTO TRUE FTPUSE \"g:  ftp.example  tajne\"", {"g:", "ftp.example", "", "tajne", ""}},
      {"AUTO TRUE FTPUSE \"f: ftp.example\"", {"f:", "ftp.example", "", "", ""}},
      {"AUTO TRUE MAP", {}},
      {"AUTO TRUE MAP \"\"", {}},
      {"AUTO TRUE CMD \"/C echo\"", {}},
      {"AUTO MAYBE MAP a:=//s/x", {}},
      {"auto TRUE MAP a:=//s/x", {}},
  };
  for (const Case& c : cases) {
    LegacyConversion r = ConvertLegacyCommands(OldList({c.line}), kTemplate);
    // Comparing the parsed fields rather than the text keeps the table free of quoting; a skipped
    // line must read back as no fields at all.
    EXPECT_EQ(ReadCommaText(r.network_resources), c.resource) << c.line;
    EXPECT_EQ(r.converted, !c.resource.empty()) << c.line;
    EXPECT_EQ(r.script, kTemplate) << c.line;
  }
  // The ONSTART line between the two mappings must not disturb the list of resources. With an
  // empty template its call has no place to go.
  LegacyConversion two = ConvertLegacyCommands(
      OldList({"AUTO TRUE MAP a:=x", "ONSTART TRUE p q", "AUTO TRUE FTPUSE \"b: s\""}), "");
  // Ten fields, five for each resource. The empty ones must be written too, since a reader can
  // tell the resources apart only by counting.
  EXPECT_EQ(two.network_resources, "a:,x,,,,b:,s,,,");
}

// A command with a blank is quoted first and the whole text is escaped afterwards, so the added
// quotes are escaped as well: C:\Program Files\x.exe ends up with doubled backslashes between \"
// marks. The wait flag becomes the last argument, 1 or 0.
TEST(LegacyCommands, CommandsBecomeRunCallsOfTheirEvents) {
  struct Case {
    const char* line;
    const char* call;  // "": skipped
  } cases[] = {
      {"ONSTART TRUE a.exe b", "  SScript.Run(\"a.exe b\" , 1);\r\n"},
      {"ONSTART FALSE a.exe \"\"", "  SScript.Run(\"a.exe \" , 0);\r\n"},
      {"BEFOREBACKUP FALSE \"C:\\Program Files\\x.exe\" \"-a \"\"b\"\"\"",
       "  SScript.Run(\"\\\"C:\\\\Program Files\\\\x.exe\\\" -a \\\"b\\\"\"  + Comp + \" \" + "
       "Task + \" \" + File, 0);\r\n"},
      {"AFTERBACKUP 1 y.exe z",
       "  SScript.Run(\"y.exe z\"  + Comp + \" \" + Task + \" \" + File + \" \" + Error, 1);\r\n"},
      // A line break would end the script's string: it is escaped as well.
      {"ONSTART TRUE CMD \"/C echo a\r\nb\tc\x01\"",
       "  SScript.Run(\"CMD /C echo a\\r\\nb\\tc\\x01\" , 1);\r\n"},
      // Without parameters an old command is not converted.
      {"ONSTART TRUE a.exe", ""},
      {"ONSTART NIE a.exe b", ""},
      {"onstart TRUE a.exe b", ""},
      {"INNE TRUE a.exe b", ""},
      {"ONSTART", ""},
  };
  for (const Case& c : cases) {
    LegacyConversion r = ConvertLegacyCommands(OldList({c.line}), kTemplate);
    EXPECT_EQ(r.converted, *c.call != '\0') << c.line;
    EXPECT_EQ(r.network_resources, "") << c.line;
    if (!*c.call) {
      EXPECT_EQ(r.script, kTemplate) << c.line;
      continue;
    }
    std::string expected = kTemplate;
    // The first letter of the line picks the end of the event's template line. "File)" fits
    // BeforeBackup alone, because AfterBackup goes on with ", Error)".
    const std::string_view event = c.line[0] == 'O'   ? "OnStart(App)\r\n"
                                   : c.line[0] == 'B' ? "File)\r\n"
                                                      : "Error)\r\n";
    // The call belongs directly after the line break of the event line, before the opening brace.
    expected.insert(expected.find(event) + event.size(), c.call);
    EXPECT_EQ(r.script, expected) << c.line;
  }
}

TEST(LegacyCommands, GroupsGoAfterTheFirstLineOfTheirEventAndUnknownEventsDrop) {
  // The first line names two events, so both groups land there and the later function lines get
  // nothing. AfterBackup is not named at all, so its call is dropped.
  const std::string tmpl =
      "// OnStart, BeforeBackup\r\nfunction OnStart(App)\r\n{\r\n}\r\nfunction BeforeBackup()";
  LegacyConversion r =
      ConvertLegacyCommands(OldList({"BEFOREBACKUP FALSE b.exe 1", "AFTERBACKUP TRUE y.exe z",
                                     "ONSTART TRUE a.exe 1", "ONSTART FALSE a.exe 2"}),
                            tmpl);
  // The flag is set when a call is built, not when it is placed, so the dropped AfterBackup call
  // counts as well.
  EXPECT_TRUE(r.converted);
  // The calls follow the fixed group order, OnStart before BeforeBackup, although the input begins
  // with BEFOREBACKUP. Within a group the input order stays.
  EXPECT_EQ(r.script,
            "// OnStart, BeforeBackup\r\n"
            "  SScript.Run(\"a.exe 1\" , 1);\r\n"
            "  SScript.Run(\"a.exe 2\" , 0);\r\n"
            "  SScript.Run(\"b.exe 1\"  + Comp + \" \" + Task + \" \" + File, 0);\r\n"
            "function OnStart(App)\r\n{\r\n}\r\nfunction BeforeBackup()");
  // The events are found with case: "onstart" is not "OnStart"; the last line may lack its
  // line break.
  EXPECT_EQ(ConvertLegacyCommands(OldList({"ONSTART TRUE a.exe 1"}), "onstart\r\nOnStart").script,
            "onstart\r\nOnStart\r\n  SScript.Run(\"a.exe 1\" , 1);\r\n");
}

TEST(LegacyCommands, TheOldAreaIsReadUpToItsZeroByte) {
  std::string area = OldList({"ONSTART TRUE a.exe b"});
  // Whatever follows the first zero byte must not reach the comma-text reader or the deciphering.
  area += std::string(5, '\0') + "śmieci";
  EXPECT_TRUE(ConvertLegacyCommands(area, kTemplate).converted);
  // An empty area holds no field, so nothing is deciphered and the template passes through
  // unchanged.
  LegacyConversion none = ConvertLegacyCommands("", kTemplate);
  EXPECT_FALSE(none.converted);
  EXPECT_EQ(none.script, kTemplate);
  EXPECT_EQ(none.network_resources, "");
  // Text that was never enciphered must neither throw nor produce a line that passes the checks.
  EXPECT_FALSE(ConvertLegacyCommands("nie jest to szyfr", kTemplate).converted);
}

}  // namespace
}  // namespace vtx
