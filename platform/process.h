// Starting commands: one with its output captured and a time limit, and one left to run on
// its own in a process group of its own.
#pragma once

#include <sys/types.h>

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vtx {

struct CapturedRun {
  int exit_code = 0;       // 128 + the signal's number when a signal ended the command
  bool timed_out = false;  // the command still runs; exit_code is then 0
  bool started = false;    // false only when the pipe could not be made (exit_code = errno)
  bool stopped = false;    // a stop request ended the command; exit_code is how it ended
  std::string output;      // the first kMaxCapturedOutput bytes of standard output and error
  pid_t pid = -1;
};

inline constexpr size_t kMaxCapturedOutput = 65535;

// Runs `/bin/sh -c command_line` with standard output and standard error in one pipe and the
// caller's standard input. The pipe is read while the command runs, so a command that prints
// a lot never stalls; only the first kMaxCapturedOutput bytes are kept. With a time-out of
// 0 or more the command gets that many milliseconds; a negative time-out does not wait at all.
// A command that is not waited for keeps running (its output goes nowhere) and is reaped by a
// later call. A command that cannot be started raises EOSError.
CapturedRun RunCaptured(const std::string& command_line, int timeout_ms);
// The same, and a stop request ends a command that is waited for: it runs in a process group
// of its own, which gets SIGTERM and, after a few seconds' grace, SIGKILL. The run is then
// flagged stopped.
CapturedRun RunCaptured(const std::string& command_line, int timeout_ms, std::stop_token stop);

struct LaunchedProcess {
  pid_t pid = -1;
  bool finished = false;  // ended within the wait
  int exit_code = 0;      // when finished; 128 + signal for a signal
};

// Starts a program in a new process group and waits up to wait_ms when it is above 0. A
// program still running afterwards is reaped by a later call. Failure raises EOSError
// "Nie można wykonać polecenia \"%s\". %s".
LaunchedProcess LaunchProgram(const std::vector<std::string>& argv, int wait_ms);
// The same for a command line, run by /bin/sh -c.
LaunchedProcess LaunchProcess(const std::string& command_line, int wait_ms);

// A text as one word of a shell command line, whatever it contains.
std::string ShellQuote(std::string_view text);

}  // namespace vtx
