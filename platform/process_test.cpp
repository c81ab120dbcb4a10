/*
 * Runs real shell commands and checks what comes back: output, exit codes, time-outs, stop
 * requests and process groups. Children that outlast a call are killed by the tests through the
 * pid they got back or had the command print, so no long sleep is left behind. Where the end of a
 * process shows only after a delay, the tests poll with a bound instead of expecting it at once.
 */
#include "platform/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>

#include "base/errors.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

// True while the child exists, also as a zombie; looking does not collect it.
bool ChildStillKnown(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves an ended child to be collected later, and WNOHANG makes a running one answer 0
  // immediately. Once the child has been collected, waitid fails with ECHILD.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(RunCaptured, KeepsTheFirst65535BytesOfALargeOutput) {
  // About 1.2 MB: far more than any pipe holds, so the child only ends if it is read.
  const CapturedRun run = RunCaptured("seq 1 200000", 60'000);
  std::string expected;
  // Numbers up to 9999 take 48888 bytes and later ones 6 each, so the limit falls inside 12774:
  // the expected text ends in its first three digits.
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
    // The shell words its own message for an unknown command, so that case has no exact text and
    // is searched for "not found" below.
    if (c.output) {
      EXPECT_EQ(run.output, c.output) << c.command;
    }
  }
  EXPECT_NE(RunCaptured("no-such-command-here", 60'000).output.find("not found"),
            std::string::npos);
}

TEST(RunCaptured, ATimeOutIsFlaggedAndTheChildIsCollectedLater) {
  // With exec the sleep takes over the shell's pid, so killing run.pid later hits the sleep
  // itself.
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
    // Each call collects abandoned children before it starts its own. One call may come before the
    // kill has taken effect, hence up to 500 rounds 10 ms apart.
    RunCaptured("true", 1000);
    usleep(10'000);
  }
  EXPECT_FALSE(ChildStillKnown(run.pid));
}

TEST(RunCaptured, ANegativeTimeOutDoesNotWait) {
  // Not waiting is reported like a time-out, with exit code 0, although the command has only just
  // begun.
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
  // The shell printed the pid of its background sleep, which would otherwise run on for 30
  // seconds.
  const pid_t grandchild = static_cast<pid_t>(std::stol(run.output));
  kill(grandchild, SIGKILL);
}

// True while the process exists and has not ended; a zombie waiting for its parent is over.
bool ProcessRuns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program name stands in parentheses and may itself contain spaces or ")", so the last ")"
  // counts. In "42 (sleep) S" it is at index 9 and the state letter at 11.
  const size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z';
}

// The pid that the command wrote to the file, once it is there (at most 10 s).
pid_t AwaitPidFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(path);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

TEST(RunCaptured, AStopRequestEndsTheCommandsWholeProcessGroup) {
  struct Case {
    const char* name;
    const char* ignore_term;  // put in front of the command
  } cases[] = {
      {"ends on SIGTERM", ""},
      {"ignores SIGTERM", "trap '' TERM; "},
  };
  for (const auto& c : cases) {
    testing::TempFolder folder;
    const std::string pid_file = folder / "grandchild";
    // The pid is written under another name and then moved, so AwaitPidFile never reads half a
    // number. An ignored SIGTERM is inherited by both sleeps, so in the second case only the
    // SIGKILL after the grace period ends the group.
    const std::string command =
        std::string(c.ignore_term) + "sleep 100 & echo $! > " + ShellQuote(pid_file + ".new") +
        "; mv " + ShellQuote(pid_file + ".new") + " " + ShellQuote(pid_file) + "; sleep 100";
    std::stop_source stop;
    pid_t grandchild = -1;
    std::jthread stopper([&] {
      grandchild = AwaitPidFile(pid_file);
      stop.request_stop();
    });
    const CapturedRun run = RunCaptured(command, 20'000, stop.get_token());
    // The stopper thread writes grandchild, so it may be read only after the join.
    stopper.join();
    EXPECT_TRUE(run.stopped) << c.name;
    EXPECT_FALSE(run.timed_out) << c.name;
    // A shell ended by SIGTERM gives 128 + 15 = 143, one ended by SIGKILL 137.
    EXPECT_NE(run.exit_code, 0) << c.name;
    ASSERT_GT(grandchild, 0) << c.name;
    // An orphan is collected by whoever adopted it; it only has to be over.
    for (int i = 0; i < 500 && ProcessRuns(grandchild); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(ProcessRuns(grandchild)) << c.name;
    if (ProcessRuns(grandchild)) kill(grandchild, SIGKILL);
  }
}

TEST(RunCaptured, AStopPossibleButNotRequestedLetsTheCommandEnd) {
  std::stop_source stop;
  const CapturedRun run = RunCaptured("echo done", 60'000, stop.get_token());
  EXPECT_FALSE(run.stopped);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "done\n");
}

TEST(LaunchProcess, WaitsAndReportsTheEnd) {
  const LaunchedProcess done = LaunchProcess("exit 4", 60'000);
  EXPECT_TRUE(done.finished);
  EXPECT_EQ(done.exit_code, 4);
  // The word after the script becomes $0, so $# counts "a b" and "c". An exit code of 2 shows that
  // the argument with a space stayed whole.
  const LaunchedProcess argv_done = LaunchProgram({"sh", "-c", "exit $#", "x", "a b", "c"}, 60'000);
  EXPECT_TRUE(argv_done.finished);
  EXPECT_EQ(argv_done.exit_code, 2);
}

TEST(LaunchProcess, RunsInItsOwnProcessGroup) {
  const LaunchedProcess running = LaunchProgram({"sleep", "30"}, 0);
  EXPECT_FALSE(running.finished);
  ASSERT_GT(running.pid, 0);
  // A group leader's group id equals its own pid.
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
  // The quote in "it's" closes the quoted text, adds an escaped quote and opens it again. The
  // empty text becomes '', which still reaches printf as an argument.
  for (const std::string text : {"plain", "a b", "it's", "$(rm -rf /)", "`x`;\"y\"\n", ""}) {
    const CapturedRun run = RunCaptured("printf %s " + ShellQuote(text), 60'000);
    EXPECT_EQ(run.output, text);
  }
}

}  // namespace
}  // namespace vtx
