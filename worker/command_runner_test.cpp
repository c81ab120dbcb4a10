/*
 * Checks CommandRunner against a recording mounter and sink, while ordinary commands run in a real
 * shell. Runner() builds a new runner over the fixture's same mounter, mapping list and sink, so
 * what one call maps or reports is still there for the next, unless the test clears it.
 * CleanOutput and ShellLine are checked directly.
 */
#include "worker/command_runner.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/comma_text.h"
#include "base/errors.h"
#include "common/commands.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"
#include "platform/mounter_test_support.h"

namespace vtx::worker {
namespace {

using testing::FileText;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Line {
  int32_t level;
  std::string text;
  bool operator==(const Line&) const = default;
};

class RecordingSink : public CommandSink {
 public:
  void Message(int32_t level, const std::string& text) override {
    messages.push_back({level, text});
  }
  void Output(const std::string& text) override { outputs.push_back(text); }
  std::vector<Line> messages;
  std::vector<std::string> outputs;
};

using FakeMounter = ::vtx::testing::RecordingMounter;

class CommandRunnerTest : public ::testing::Test {
 protected:
  // The remote delay is 0 so that remote commands start at once; the other timeouts keep their
  // defaults.
  CommandRunner Runner() {
    CommandTimeouts timeouts;
    timeouts.remote_delay_ms = 0;
    return CommandRunner(mounter_, mappings_, sink_, {}, timeouts);
  }
  static std::string Text(std::vector<std::string> lines) { return CommandListText(lines); }

  testing::TempFolder folder_;
  FakeMounter mounter_;
  MappingList mappings_;
  RecordingSink sink_;
};

TEST_F(CommandRunnerTest, GroupRunsItsCommandsInOrderAndReportsEach) {
  std::string out = folder_ / "out.txt";
  // The second line belongs to another group and the third has a wait flag that cannot be read, so
  // both leave neither a file line nor a message.
  std::string text = Text({
      "ONSTART TRUE CMD \"/C echo first >> " + out + "\"",
      "BEFOREBACKUP TRUE CMD \"/C echo other group >> " + out + "\"",
      "ONSTART MAYBE CMD \"/C echo skipped >> " + out + "\"",
      "ONSTART TRUE /bin/sh \"-c 'echo second >> " + out + "; echo  a  b; exit 3'\"",
  });
  Runner().RunGroup(kGroupOnStart, text, kUnknownTaskName);
  EXPECT_EQ(FileText(out), "first\nsecond\n");
  ASSERT_EQ(sink_.messages.size(), 2u);
  EXPECT_EQ(sink_.messages[0], (Line{2000, "Wykonano polecenie: \"CMD\" /C echo first >> " + out}));
  // A failing exit code is a warning; the output is cleaned and joined with " - ".
  EXPECT_EQ(sink_.messages[1].level, 3000);
  EXPECT_THAT(sink_.messages[1].text, StartsWith("Wykonano polecenie: \"/bin/sh\" -c 'echo"));
  // The shell itself passes a and b to echo as separate arguments, which gives "a b"; the command
  // line in the report is not cleaned.
  EXPECT_THAT(sink_.messages[1].text, HasSubstr("exit 3' - a b"));
}

// With FALSE the exit code 7 is not waited for, so the level stays 2000 where a waited-for failure
// gives 3000.
TEST_F(CommandRunnerTest, CommandNotWaitedForCountsAsSuccess) {
  Runner().RunGroup(kGroupOnStart, Text({"ONSTART FALSE CMD \"/C exit 7\""}), kUnknownTaskName);
  ASSERT_EQ(sink_.messages.size(), 1u);
  EXPECT_EQ(sink_.messages[0].level, 2000);
}

// The name holds a command substitution that would create the file "pwned" if it were pasted into
// the shell line as text. Unquoted, %TASKNAME% splits at blanks into four arguments; in quotes,
// here also in lower case, it stays one, so printf writes five pieces, each ending in a bar.
TEST_F(CommandRunnerTest, TaskNameReachesTheShellAsAVariableOnly) {
  std::string out = folder_ / "task.txt";
  std::string text = Text(
      {"AFTERBACKUP TRUE CMD \"/C printf '%s|' %TASKNAME% \"\"%taskname%\"\" > " + out + "\""});
  Runner().RunGroup(kGroupAfterBackup, text, "Moje $(touch " + (folder_ / "pwned") + ") dane");
  EXPECT_FALSE(fs::FileExists(folder_ / "pwned"));
  EXPECT_EQ(FileText(out), "Moje|$(touch|" + (folder_ / "pwned") + ")|dane|Moje $(touch " +
                               (folder_ / "pwned") + ") dane|");
}

// Blanks go in pairs, so two vanish entirely while three leave one. Text that trims to nothing
// gets no dash.
TEST(CleanOutput, RemovesDoubleBlanksTabsAndLineBreaks) {
  struct Case {
    const char* output;
    const char* cleaned;
  } cases[] = {{"", ""},
               {"  \r\n", ""},
               {"ok\n", " - ok"},
               {"a  b\tc\r\nd", " - abcd"},
               {"a   b", " - a b"}};
  for (const auto& c : cases) EXPECT_EQ(CleanOutput(c.output), c.cleaned) << c.output;
}

// The braces hold wait, program and parameters. /C or /K is dropped only with a blank after it, so
// /Cecho stays whole. An apostrophe in the task name closes the quotes, is escaped and opens them
// again: a'b becomes 'a'\''b'.
TEST(ShellLine, ProgramsAreQuotedAndCmdIsTheShell) {
  EXPECT_EQ(ShellLine({true, "/opt/my tool", "-x"}, "t"), "'/opt/my tool' -x");
  EXPECT_EQ(ShellLine({true, "cmd", "/c ls -l"}, "t"), "ls -l");
  EXPECT_EQ(ShellLine({true, "CMD", "/K  echo"}, "t"), "echo");
  EXPECT_EQ(ShellLine({true, "CMD", "/Cecho"}, "t"), "/Cecho");
  EXPECT_EQ(ShellLine({true, "x", "%TASKNAME%"}, "a'b"),
            "VTX_TASKNAME='a'\\''b'; export VTX_TASKNAME; 'x' ${VTX_TASKNAME}");
}

TEST_F(CommandRunnerTest, AutoMappingsAreMappedOnceAndFailuresRetried) {
  // Y: is mounted first because it was in the list before AddNew added the others. The line
  // without MAP or FTPUSE and the ONSTART line add nothing.
  mappings_.Reset({"Y:=//ini/share;u;p"});
  std::string text = Text({"AUTO TRUE MAP \"X:=//srv/my share;jan;tajne\"",
                           "AUTO TRUE FTPUSE \"Z: ftp.firma.pl haslo /USER:ola\"",
                           "AUTO TRUE something else", "ONSTART TRUE MAP X:=//no/no"});
  Runner().MapDrives(text);
  EXPECT_THAT(mounter_.calls,
              ElementsAre("share Y: //ini/share u p", "share X: //srv/my share jan tajne",
                          "ftp Z: ftp.firma.pl ola haslo"));
  EXPECT_THAT(sink_.messages, ElementsAre(Line{2000, "Mapowanie: Y:->//ini/share"},
                                          Line{2000, "Mapowanie: X:->//srv/my share"},
                                          Line{2000, "Mapowanie: Z:->ftp.firma.pl"}));
  // Mapped entries are not tried again; a failed one is.
  mounter_.calls.clear();
  Runner().MapDrives(text);
  EXPECT_TRUE(mounter_.calls.empty());
  mappings_.Clear();
  mounter_.answer = {32, "mount error(13): Permission denied"};
  sink_.messages.clear();
  Runner().MapDrives(Text({"AUTO TRUE MAP X:=//srv/d"}));
  Runner().MapDrives(Text({"AUTO TRUE MAP X:=//srv/d"}));
  EXPECT_EQ(mounter_.calls.size(), 2u);
  EXPECT_EQ(sink_.messages[1],
            (Line{3000, "Nie można zmapować zasobu (32). mount error(13): Permission denied"}));
  // Both runs named the same drive, yet the list holds it once: the failed entry was kept and
  // AddNew did not repeat it.
  EXPECT_EQ(mappings_.Entries(), std::vector<std::string>{"X:=//srv/d"});
}

// 1 is not a drive letter. MapDrives has no catch, so the parse error reaches the caller, unlike
// in RemoteCommand, which turns it into output.
TEST_F(CommandRunnerTest, UnreadableMappingFailsTheCaller) {
  EXPECT_THROW(Runner().MapDrives(Text({"AUTO TRUE MAP 1:=//srv/d"})), EParseError);
}

std::string Remote(const std::string& line) {
  return EncryptCommandList(line);
}

// The output goes out with its line breaks, unlike the cleaned text of group reports, as a piece
// of its own between heading and closing line.
TEST_F(CommandRunnerTest, RemoteCommandOutputIsFramed) {
  Runner().RemoteCommand(Remote("ONSTART TRUE CMD \"/C echo hello; echo world\""),
                         kUnknownTaskName);
  EXPECT_THAT(
      sink_.outputs,
      ElementsAre("> > > Wykonywanie polecenia:\r\n\"CMD\" /C echo hello; echo world\r\n\r\n",
                  "hello\nworld\n", "\r\n\r\n< < < Polecenie wykonane. "));
}

TEST_F(CommandRunnerTest, RemoteCommandWithoutOutputSendsOnlyTheFrame) {
  Runner().RemoteCommand(Remote("ONSTART FALSE /bin/true"), kUnknownTaskName);
  EXPECT_THAT(sink_.outputs, ElementsAre("> > > Wykonywanie polecenia:\r\n\"/bin/true\"\r\n\r\n",
                                         "\r\n\r\n< < < Polecenie wykonane. "));
}

// "AUTO TRUE MAP" passes the first check with its three fields and fails at the fourth that MAP
// needs. The last case fails in the parser, before the heading, so nothing comes ahead of the
// error.
TEST_F(CommandRunnerTest, RemoteCommandFailuresAreTheOnlyOutput) {
  struct Case {
    std::string line;
    std::string output;
  } cases[] = {
      {"AUTO TRUE MAP", "Nieprawidłowa liczba parametrów"},
      {"AUTO TRUE", "Nieprawidłowa liczba parametrów"},
      {"ONSTART MAYBE x", "Parametr OCZEKIWANIE nie jest poprawny"},
      {"AUTO TRUE MAP 9:=//a/b", "Niepoprawna litera dysku"},
  };
  for (const auto& c : cases) {
    sink_.outputs.clear();
    Runner().RemoteCommand(Remote(c.line), kUnknownTaskName);
    EXPECT_THAT(sink_.outputs, ElementsAre(c.output)) << c.line;
  }
  EXPECT_TRUE(mounter_.calls.empty());
}

TEST_F(CommandRunnerTest, RemoteMapMountsTheShare) {
  Runner().RemoteCommand(Remote("AUTO TRUE MAP \"x:=//srv/d;jan;tajne\""), kUnknownTaskName);
  EXPECT_THAT(mounter_.calls, ElementsAre("share X: //srv/d jan tajne"));
  EXPECT_THAT(sink_.outputs, ElementsAre("> > > Mapowanie:\r\nX:->//srv/d\r\n\r\n",
                                         "\r\n\r\n< < < Mapowanie zakończone pomyślnie. "));
  // From here the mount fails after the heading went out, so the error text replaces the closing
  // line. Code 13 gives the plain text; EPERM, which is 1, adds the advice on the service account.
  sink_.outputs.clear();
  mounter_.answer = {13, "Permission denied"};
  Runner().RemoteCommand(Remote("AUTO TRUE MAP \"x:=//srv/d\""), kUnknownTaskName);
  EXPECT_THAT(sink_.outputs, ElementsAre("> > > Mapowanie:\r\nX:->//srv/d\r\n\r\n",
                                         "Nie można zmapować zasobu. Permission denied."));
  sink_.outputs.clear();
  mounter_.answer = {EPERM, "mount error(1): Operation not permitted"};
  Runner().RemoteCommand(Remote("AUTO TRUE MAP \"x:=//srv/d\""), kUnknownTaskName);
  EXPECT_THAT(sink_.outputs,
              ElementsAre("> > > Mapowanie:\r\nX:->//srv/d\r\n\r\n",
                          "Nie można zmapować zasobu. mount error(1): Operation not permitted. "
                          "Zmień konto logowania dla usługi VTX Worker na konto posiadające "
                          "prawa dostępu do sieci."));
}

// FTPUSE has no branch in RunRemote; ExecuteCommand takes it to the mounter. The mounter gets the
// real password while the heading shows asterisks.
TEST_F(CommandRunnerTest, RemoteFtpUseDoesNotShowThePassword) {
  Runner().RemoteCommand(Remote("AUTO TRUE FTPUSE \"Z: ftp.x.pl tajne /USER:ola\""),
                         kUnknownTaskName);
  EXPECT_THAT(mounter_.calls, ElementsAre("ftp Z: ftp.x.pl ola tajne"));
  ASSERT_FALSE(sink_.outputs.empty());
  EXPECT_EQ(sink_.outputs[0],
            "> > > Wykonywanie polecenia:\r\n\"FTPUSE\" Z: ftp.x.pl ******** /USER:ola\r\n\r\n");
}

}  // namespace
}  // namespace vtx::worker
