/*
 * Pins down the text forms of station commands with tables of inputs and expected results, then
 * follows lists through enciphering and the fixed area. Encoded lines are checked against literal
 * text, while cipher text is checked by round trip, by its size and against EncryptSettingText
 * called directly. Several refusals compare the full message, so a changed wording breaks these
 * tests. The later cases cover how a group is picked, its flag and program are read, and the
 * reported line is built.
 */
#include "common/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/errors.h"
#include "common/settings_cipher.h"

namespace vtx {
namespace {

TEST(EncodeCommand, EncodesAndDecodesBack) {
  // Blanks, commas, tabs and inner quotes force quoting, and inner quotes are doubled; plain UTF-8
  // letters stay unquoted. Empty parameters leave the separating blank at the end of the line.
  struct Case {
    TCommand command;
    const char* line;
  } cases[] = {
      {{"CMD", "/C dir c:\\", true, cwOnStart}, "ONSTART TRUE CMD \"/C dir c:\\\""},
      {{"/usr/bin/backup-prep", "", false, cwBeforeBackup},
       "BEFOREBACKUP FALSE /usr/bin/backup-prep "},
      {{"MAP", "X:=//srv/dane;jan;ha\"s\"lo", true, cwAuto},
       "AUTO TRUE MAP \"X:=//srv/dane;jan;ha\"\"s\"\"lo\""},
      {{"/opt/my tool", "-v", false, cwAfterBackup}, "AFTERBACKUP FALSE \"/opt/my tool\" -v"},
      {{"echo", "a,b", true, cwOnStart}, "ONSTART TRUE echo \"a,b\""},
      {{"printf", "x\ty", true, cwOnStart}, "ONSTART TRUE printf \"x\ty\""},
      {{"echo", "zażółć", true, cwOnStart}, "ONSTART TRUE echo zażółć"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeCommand(c.command), c.line) << c.line;
    EXPECT_EQ(DecodeCommand(c.line), c.command) << c.line;
  }
}

// EncodeCommand would not write these lines, so they are checked in one direction only: a comma
// separates like a blank, and items after the fourth are dropped.
TEST(DecodeCommand, ReadsLinesAsCommaText) {
  struct Case {
    const char* line;
    TCommand command;
  } cases[] = {
      // An unquoted parameter with a comma keeps the part before the comma only.
      {"ONSTART TRUE echo a,b", {"echo", "a", true, cwOnStart}},
      {"AFTERBACKUP FALSE prog", {"prog", "", false, cwAfterBackup}},
      {"AUTO TRUE MAP X:=//s/d extra items", {"MAP", "X:=//s/d", true, cwAuto}},
      {"BEFOREBACKUP,TRUE,prog,par", {"prog", "par", true, cwBeforeBackup}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeCommand(c.line), c.command) << c.line;
}

TEST(EncodeCommand, RefusesUnknownMomentsAndEmptyCommands) {
  // The known moments are 0, 1, 2 and 255, so 3 and 254 lie just outside them.
  struct Case {
    TCommand command;
    const char* error;
  } cases[] = {
      {{"prog", "", true, 3}, "Nie można zakodować polecenia. Nieznana wartość parametru Kiedy: 3"},
      {{"prog", "", true, 254},
       "Nie można zakodować polecenia. Nieznana wartość parametru Kiedy: 254"},
      {{"", "x", true, cwOnStart}, "Nie można zakodować polecenia. Brak nazwy polecenia."},
  };
  for (const Case& c : cases) {
    try {
      EncodeCommand(c.command);
      // Reached only when nothing was thrown; without it a missing refusal would pass silently.
      ADD_FAILURE() << c.error;
    } catch (const EVTXIvalidArgument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(DecodeCommand, RefusesUnknownMomentsAndWaitFlags) {
  // The rows cover swapped items, lower-case words, an empty line and a missing flag. A numeric
  // flag is refused here although ReadCommandFlag accepts it.
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"TRUE ONSTART CMD x",
       "Nie można zdekodować polecenia. Nieznany format czasu uruchomienia: TRUE"},
      {"onstart TRUE CMD x",
       "Nie można zdekodować polecenia. Nieznany format czasu uruchomienia: onstart"},
      {"", "Nie można zdekodować polecenia. Nieznany format czasu uruchomienia: "},
      {"AUTO MAYBE MAP X:",
       "Nie można zdekodować polecenia. Nieznany format parametru Oczekiwanie: MAYBE"},
      {"AUTO true MAP X:",
       "Nie można zdekodować polecenia. Nieznany format parametru Oczekiwanie: true"},
      {"ONSTART 1 prog",
       "Nie można zdekodować polecenia. Nieznany format parametru Oczekiwanie: 1"},
      {"ONSTART", "Nie można zdekodować polecenia. Nieznany format parametru Oczekiwanie: "},
  };
  for (const Case& c : cases) {
    try {
      DecodeCommand(c.line);
      ADD_FAILURE() << c.line;
    } catch (const EParseError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(CommandListArea, LinesGoThroughTheAreaAndBack) {
  // The first line holds quotes and a comma of its own, so the list text must quote it again and
  // the reading must take off just that outer level.
  const std::vector<std::string> lines = {EncodeCommand({"CMD", "/C echo a,b", true, cwOnStart}),
                                          EncodeCommand({"MAP", "X:=//s/d", true, cwAuto})};
  std::vector<uint8_t> area = CommandListArea(lines);
  ASSERT_EQ(area.size(), kCommandListAreaSize);
  const std::string text = EncodeCommandList(lines);
  EXPECT_TRUE(std::equal(text.begin(), text.end(), area.begin()));
  EXPECT_TRUE(
      std::all_of(area.begin() + text.size(), area.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(CommandListAreaLines(area), lines);
  EXPECT_EQ(DecodeCommandList(text), lines);
  // The plain text is the list's comma text, enciphered under "NONE".
  EXPECT_EQ(EncryptSettingText(text, "NONE", false), CommandListText(lines));

  EXPECT_TRUE(std::all_of(CommandListArea({}).begin(), CommandListArea({}).end(),
                          [](uint8_t b) { return b == 0; }));
  // An empty list gives empty cipher text, so the area begins with its terminator and reads back
  // as no lines.
  EXPECT_TRUE(CommandListAreaLines(CommandListArea({})).empty());
  // An area without its terminating zero holds nothing.
  EXPECT_TRUE(CommandListAreaLines(std::vector<uint8_t>(kCommandListAreaSize, 'A')).empty());
}

TEST(CommandListArea, TheLargestListThatFitsAndTheRefusalBeyond) {
  // Base64 of n bytes takes 4 * ceil(n / 3) characters: 12285 plain bytes give 16380, three
  // more give 16384, one beyond the text the area holds.
  const std::string largest(12285, 'x');  // the comma text of one plain word is the word
  std::vector<uint8_t> area = CommandListArea({largest});
  EXPECT_NE(area[16379], 0);
  EXPECT_EQ(area[16380], 0);
  EXPECT_EQ(CommandListAreaLines(area), std::vector<std::string>{largest});

  const std::string too_long(12288, 'y');
  try {
    CommandListArea({too_long});
    ADD_FAILURE() << "a list beyond the area was accepted";
  } catch (const EVTXIvalidArgument& e) {
    EXPECT_STREQ(e.what(),
                 "Lista poleceń jest zbyt długa: po zaszyfrowaniu zajmuje 16384 znaków, a mieści "
                 "się najwyżej 16383. Usuń lub skróć niektóre polecenia.");
  }
  // The plain text is cut to 16383 characters before it is enciphered, so even an endless
  // list is measured as 16383 characters.
  try {
    CommandListArea({std::string(100000, 'z')});
    ADD_FAILURE() << "a list beyond the area was accepted";
  } catch (const EVTXIvalidArgument& e) {
    // 16383 / 3 = 5461 groups of 4 characters give 21844; the 100000 characters enciphered whole
    // would give 133336.
    EXPECT_THAT(std::string(e.what()), ::testing::HasSubstr("zajmuje 21844 znaków"));
  }
}

TEST(CommandList, EncipheredListReadsBackAsItsLines) {
  // The trailing blank of the last line stands for empty parameters and has to survive the list's
  // quoting.
  std::vector<std::string> lines = {"ONSTART TRUE CMD \"/C echo a,b\"", "AUTO TRUE MAP X:=//s/d",
                                    "AFTERBACKUP FALSE /usr/bin/true "};
  std::string enciphered = EncryptCommandList(CommandListText(lines));
  // A comma here would make DecryptCommandList, which takes the first comma field, lose the rest
  // of the list.
  EXPECT_EQ(enciphered.find(','), std::string::npos);  // Base64: one field of the area
  EXPECT_EQ(CommandListLines(DecryptCommandList(enciphered)), lines);
  // The list is the same text that the settings cipher gives under "NONE".
  EXPECT_EQ(DecryptCommandList(enciphered), EncryptSettingText(enciphered, "NONE", false));
}

// Empty text has to stay empty in both directions, so a station without commands needs no special
// case.
TEST(CommandList, EmptyListIsStoredAsEmptyText) {
  EXPECT_EQ(EncryptCommandList(""), "");
  EXPECT_TRUE(CommandListLines(DecryptCommandList("")).empty());
}

TEST(CommandList, PlainTextIsCutAndAnOverlongCipherIsRefused) {
  // 16383 plain characters encipher to more than the area holds.
  EXPECT_THROW(EncryptCommandList(std::string(20000, 'a')), EVTXIvalidArgument);
  // 12000 bytes encipher to 16000 characters, below the limit of 16383.
  std::string fits(12000, 'b');
  EXPECT_EQ(DecryptCommandList(EncryptCommandList(fits)), fits);
}

TEST(CommandGroup, SelectsLinesOfOneGroupWithoutTheGroupWord) {
  // The lower-case "onstart" line must not appear in the result, since groups are compared with
  // case.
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
  // The line has 2018 characters; without the 7 of the group word 2011 remain, which are cut to
  // 999.
  std::string line = "ONSTART TRUE prog " + std::string(2000, 'x');
  auto selected = SelectCommandGroup(kGroupOnStart, CommandListText({line}));
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].size(), 999u);
}

TEST(CommandFlag, ReadsWordsInAnyCaseAndNumbers) {
  // "MAYBE", "T", "1x" and the empty field give nothing, which differs from false:
  // ReadGroupCommand then rejects the line.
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
  // The inputs begin with a blank, as SelectCommandGroup leaves it. Parameters that are absent are
  // compared as nullopt, not as empty text.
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
  // One placeholder is lower case and one stands in quotes; both are filled, and the quotes stay.
  CommandCall call{true, "/opt/my tool", "--task=%taskname% \"%TASKNAME%\""};
  EXPECT_EQ(CommandLineText(call, "Dokumenty"), "\"/opt/my tool\" --task=Dokumenty \"Dokumenty\"");
  // Without parameters the line ends at the closing quote, with no blank after it.
  EXPECT_EQ(CommandLineText(CommandCall{false, "x", std::nullopt}, kUnknownTaskName), "\"x\"");
}

TEST(ReplaceNoCase, ReplacesEveryOccurrence) {
  EXPECT_EQ(ReplaceNoCase("a%X%b%x%", "%x%", "--"), "a--b--");
  // Letters of several bytes before the match show that positions found in the upper-case copy fit
  // the original.
  EXPECT_EQ(ReplaceNoCase("Zażółć %T%", "%t%", "ś"), "Zażółć ś");
  EXPECT_EQ(ReplaceNoCase("abc", "", "z"), "abc");
}

}  // namespace
}  // namespace vtx
