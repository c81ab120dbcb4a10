/*
 * Checks the text RunLocalCommand returns and, through a recording mounter, which mount requests
 * it makes. Tables of cases cover mappings and ordinary commands; the last two tests cover a
 * program that cannot start and a wait cut short. Ordinary commands really run, so a shell and
 * /bin/echo are needed.
 */
#include "server/tasks/local_command.h"
#include "platform/mounter_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vtx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testing::RecordingMounter;

// FTPUSE is not MAP, so it takes the ordinary command path, yet it must still reach the mounter,
// and its output has no mapping head or tail.
TEST(LocalCommand, MappingsGoThroughTheMounterWithTheirFrame) {
  struct Case {
    const char* command;
    const char* parameters;
    MountResult answer;
    const char* output;
    const char* call;  // what the mounter was asked, "" for nothing
  } cases[] = {
      {"MAP",
       "x:=//srv/dane;jan;tajne",
       {0, ""},
       "> > > Mapowanie:\r\nX:->//srv/dane\r\n\r\n\r\n\r\n< < < Mapowanie zakończone pomyślnie. ",
       "share X: //srv/dane jan tajne"},
      {" map ",
       "Y:=\\\\srv\\kopie",
       {0, ""},
       "> > > Mapowanie:\r\nY:->\\\\srv\\kopie\r\n\r\n\r\n\r\n< < < Mapowanie zakończone "
       "pomyślnie. ",
       "share Y: \\\\srv\\kopie  "},
      {"MAP",
       "Z:=//srv/brak",
       {13, "Odmowa dostępu"},
       "> > > Mapowanie:\r\nZ:->//srv/brak\r\n\r\nNie można zmapować zasobu. Odmowa dostępu",
       "share Z: //srv/brak  "},
      {"MAP", "", {0, ""}, "Pusty parametr wejściowy", ""},
      {"MAP", "1:=//srv/x", {0, ""}, "Niepoprawna litera dysku", ""},
      {"FTPUSE",
       "F: ftp.example.com tajne /USER:jan",
       {0, "zamontowano"},
       "zamontowano",
       "ftp F: ftp.example.com jan tajne"},
  };
  for (const Case& c : cases) {
    RecordingMounter mounter;
    mounter.answer = c.answer;
    EXPECT_EQ(RunLocalCommand({c.command, c.parameters, true, cwAuto}, mounter), c.output)
        << c.parameters;
    // An empty call marks parameters refused while parsing, before the mounter is asked.
    if (*c.call)
      EXPECT_THAT(mounter.calls, ::testing::ElementsAre(c.call));
    else
      EXPECT_TRUE(mounter.calls.empty());
  }
}

// Standard error is captured along with standard output, and quotes group an argument: "a  'b c'"
// reaches echo as "a" and "b c", which it prints with one space between them.
TEST(LocalCommand, OtherCommandsRunInTheShellWithTheirOutput) {
  struct Case {
    TCommand command;
    const char* output;
  } cases[] = {
      {{"CMD", "/C echo hello", true, cwOnStart}, "hello\n"},
      {{"cmd", "/c echo %TASKNAME%; echo błąd >&2", true, cwOnStart}, "NIEZNANE\nbłąd\n"},
      {{"/bin/echo", "a  'b c'", true, cwBeforeBackup}, "a b c\n"},
      {{"/bin/echo", "", true, cwBeforeBackup}, "\n"},
  };
  for (const Case& c : cases) {
    RecordingMounter mounter;
    EXPECT_EQ(RunLocalCommand(c.command, mounter), c.output) << c.command.parameters;
    EXPECT_TRUE(mounter.calls.empty());
  }
}

TEST(LocalCommand, AProgramThatCannotRunReportsWhy) {
  RecordingMounter mounter;
  EXPECT_THAT(RunLocalCommand({"/nonexistent/vtx-program", "x", true, cwOnStart}, mounter),
              HasSubstr("/nonexistent/vtx-program"));
}

// The 100 ms limit falls inside the two-second sleep, so "late" could appear only if the wait ran
// on past it.
TEST(LocalCommand, TheWaitEndsAtTheTimeLimit) {
  RecordingMounter mounter;
  LocalCommandTimeouts short_wait{.wait_ms = 100};
  std::string output = RunLocalCommand(
      {"CMD", "/C echo early; sleep 2; echo late", true, cwOnStart}, mounter, short_wait);
  EXPECT_THAT(output, Not(HasSubstr("late")));
}

}  // namespace
}  // namespace vtx
