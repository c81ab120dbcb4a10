#include "platform/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"

namespace vtx {
namespace {

// True while the child exists, also as a zombie; looking does not collect it.
bool ChildStillKnown(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(RunCaptured, KeepsTheFirst65535BytesOfALargeOutput) {
  // About 1.2 MB: far more than any pipe holds, so the child only ends if it is read.
  const CapturedRun run = RunCaptured("seq 1 200000", 60'000);
  std::string expected;
  for (int i = 1; expected.size() < kMaxCapturedOutput; ++i) expected += std::to_string(i) + "\n";
  expected.resize(kMaxCapturedOutput);
  EXPECT_TRUE(run.started);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, expected);
}

TEST(RunCaptured, ExitCodesAndBothStreams) {
  struct Case {
    const char* command;
    int exit_code;
    const char* output;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", 3, "out\nerr\n"},
      {"true", 0, ""},
      {"printf 'zażółć'", 0, "zażółć"},
      {"kill -KILL $$", 128 + SIGKILL, ""},
      {"no-such-command-here", 127, nullptr},
  };
  for (const auto& c : cases) {
    const CapturedRun run = RunCaptured(c.command, 60'000);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.command;
    EXPECT_FALSE(run.timed_out) << c.command;
    if (c.output) {
      EXPECT_EQ(run.output, c.output) << c.command;
    }
  }
  EXPECT_NE(RunCaptured("no-such-command-here", 60'000).output.find("not found"),
            std::string::npos);
}

TEST(RunCaptured, ATimeOutIsFlaggedAndTheChildIsCollectedLater) {
  const CapturedRun run = RunCaptured("echo started; exec sleep 30", 200);
  EXPECT_TRUE(run.started);
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "started\n");
  ASSERT_GT(run.pid, 0);
  ASSERT_TRUE(ChildStillKnown(run.pid));
  ASSERT_EQ(kill(run.pid, SIGKILL), 0);
  // Later calls collect it; it must not stay a zombie.
  for (int i = 0; i < 500 && ChildStillKnown(run.pid); ++i) {
    RunCaptured("true", 1000);
    usleep(10'000);
  }
  EXPECT_FALSE(ChildStillKnown(run.pid));
}

TEST(RunCaptured, ANegativeTimeOutDoesNotWait) {
  const CapturedRun run = RunCaptured("exec sleep 30", -1);
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_GT(run.pid, 0);
  kill(run.pid, SIGKILL);
}

TEST(RunCaptured, AGrandchildHoldingThePipeDoesNotHoldTheWait) {
  // The background sleep keeps the pipe open after the shell has ended.
  const CapturedRun run = RunCaptured("sleep 30 & echo $!", 10'000);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0);
  const pid_t grandchild = static_cast<pid_t>(std::stol(run.output));
  kill(grandchild, SIGKILL);
}

TEST(LaunchProcess, WaitsAndReportsTheEnd) {
  const LaunchedProcess done = LaunchProcess("exit 4", 60'000);
  EXPECT_TRUE(done.finished);
  EXPECT_EQ(done.exit_code, 4);
  const LaunchedProcess argv_done = LaunchProgram({"sh", "-c", "exit $#", "x", "a b", "c"}, 60'000);
  EXPECT_TRUE(argv_done.finished);
  EXPECT_EQ(argv_done.exit_code, 2);
}

TEST(LaunchProcess, RunsInItsOwnProcessGroup) {
  const LaunchedProcess running = LaunchProgram({"sleep", "30"}, 0);
  EXPECT_FALSE(running.finished);
  ASSERT_GT(running.pid, 0);
  EXPECT_EQ(getpgid(running.pid), running.pid);
  EXPECT_NE(getpgid(running.pid), getpgrp());
  kill(running.pid, SIGKILL);
}

TEST(LaunchProcess, AFailedStartRaises) {
  try {
    LaunchProgram({"/no/such/program", "arg"}, 0);
    FAIL() << "must raise";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.Error(), ENOENT);
    EXPECT_EQ(std::string(e.what()),
              "Nie można wykonać polecenia \"/no/such/program arg\". " + SystemErrorText(ENOENT));
  }
}

TEST(ShellQuote, AnyTextStaysOneWord) {
  for (const std::string text : {"plain", "a b", "it's", "$(rm -rf /)", "`x`;\"y\"\n", ""}) {
    const CapturedRun run = RunCaptured("printf %s " + ShellQuote(text), 60'000);
    EXPECT_EQ(run.output, text);
  }
}

}  // namespace
}  // namespace vtx
