#include "common/commands.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/settings_cipher.h"

namespace vtx {
namespace {

TEST(CommandList, EncipheredListReadsBackAsItsLines) {
  std::vector<std::string> lines = {"ONSTART TRUE CMD \"/C echo a,b\"", "AUTO TRUE MAP X:=//s/d",
                                    "AFTERBACKUP FALSE /usr/bin/true "};
  std::string enciphered = EncryptCommandList(CommandListText(lines));
  EXPECT_EQ(enciphered.find(','), std::string::npos);  // Base64: one field of the area
  EXPECT_EQ(CommandListLines(DecryptCommandList(enciphered)), lines);
  // The list is the same text that the settings cipher gives under "NONE".
  EXPECT_EQ(DecryptCommandList(enciphered), EncryptSettingText(enciphered, "NONE", false));
}

TEST(CommandList, EmptyListIsStoredAsEmptyText) {
  EXPECT_EQ(EncryptCommandList(""), "");
  EXPECT_TRUE(CommandListLines(DecryptCommandList("")).empty());
}

TEST(CommandList, PlainTextIsCutAndAnOverlongCipherIsRefused) {
  // 16383 plain characters encipher to more than the area holds.
  EXPECT_THROW(EncryptCommandList(std::string(20000, 'a')), EVTXIvalidArgument);
  std::string fits(12000, 'b');
  EXPECT_EQ(DecryptCommandList(EncryptCommandList(fits)), fits);
}

TEST(CommandGroup, SelectsLinesOfOneGroupWithoutTheGroupWord) {
  std::string plain =
      CommandListText({"ONSTART TRUE CMD \"/C a\"", "onstart TRUE lower", "BEFOREBACKUP FALSE b",
                       "ONSTART FALSE c", "AUTO TRUE MAP X:=//h/s"});
  EXPECT_EQ(SelectCommandGroup(kGroupOnStart, plain),
            (std::vector<std::string>{" TRUE CMD \"/C a\"", " FALSE c"}));
  EXPECT_EQ(SelectCommandGroup(kGroupAuto, plain),
            (std::vector<std::string>{" TRUE MAP X:=//h/s"}));
  EXPECT_TRUE(SelectCommandGroup(kGroupAfterBackup, plain).empty());
}

TEST(CommandGroup, SelectedLineIsCutTo999Characters) {
  std::string line = "ONSTART TRUE prog " + std::string(2000, 'x');
  auto selected = SelectCommandGroup(kGroupOnStart, CommandListText({line}));
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].size(), 999u);
}

TEST(CommandFlag, ReadsWordsInAnyCaseAndNumbers) {
  struct Case {
    const char* field;
    std::optional<bool> flag;
  } cases[] = {
      {"TRUE", true},       {"true", true},     {"False", false},        {"0", false},
      {"1", true},          {"-3", true},       {"MAYBE", std::nullopt}, {"", std::nullopt},
      {"1x", std::nullopt}, {"T", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ReadCommandFlag(c.field), c.flag) << c.field;
}

TEST(GroupCommand, ReadsFlagProgramAndParameters) {
  struct Case {
    const char* selected;
    std::optional<CommandCall> call;
  } cases[] = {
      {" TRUE CMD \"/C dir c:\\\"", CommandCall{true, "CMD", "/C dir c:\\"}},
      {" FALSE /bin/prog", CommandCall{false, "/bin/prog", std::nullopt}},
      // An empty parameter is written as nothing: a trailing blank reads as no third field.
      {" TRUE prog ", CommandCall{true, "prog", std::nullopt}},
      // An unquoted parameter with a comma keeps only the part before it.
      {" TRUE prog a,b", CommandCall{true, "prog", "a"}},
      {" MAYBE prog x", std::nullopt},
      {" TRUE", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadGroupCommand(c.selected), c.call) << c.selected;
}

TEST(GroupCommand, CommandLineQuotesTheProgramAndFillsTheTaskName) {
  CommandCall call{true, "/opt/my tool", "--task=%taskname% \"%TASKNAME%\""};
  EXPECT_EQ(CommandLineText(call, "Dokumenty"), "\"/opt/my tool\" --task=Dokumenty \"Dokumenty\"");
  EXPECT_EQ(CommandLineText(CommandCall{false, "x", std::nullopt}, kUnknownTaskName), "\"x\"");
}

TEST(ReplaceNoCase, ReplacesEveryOccurrence) {
  EXPECT_EQ(ReplaceNoCase("a%X%b%x%", "%x%", "--"), "a--b--");
  EXPECT_EQ(ReplaceNoCase("Zażółć %T%", "%t%", "ś"), "Zażółć ś");
  EXPECT_EQ(ReplaceNoCase("abc", "", "z"), "abc");
}

}  // namespace
}  // namespace vtx
