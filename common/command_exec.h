// Running one command of a station's list, the same way on the workstation and on the server:
// the program "CMD" stands for /bin/sh (its "/C" or "/K" parameters are the shell's command
// line), another program is run with its parameters as the administrator wrote them, and
// "FTPUSE" maps an FTP drive through the mounter. "%TASKNAME%" reaches the shell as the
// variable VTX_TASKNAME, never as text pasted into the line, so a task name cannot change what
// a command does.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "common/commands.h"
#include "platform/mounter.h"

namespace vtx {

// The shell command line of a command (see above).
std::string ShellLine(const CommandCall& call, std::string_view task_name);

// The command line as it is reported; the password of an FTP mapping is not shown.
std::string ReportedLine(const CommandCall& call, std::string_view task_name);

struct CommandOutcome {
  int code = 0;
  bool failed = false;  // a non-zero code, a command that outlived its time limit or was stopped
  std::string output;
};

// Runs the command with its output captured: up to `timeout_ms`, or not waited for at all when
// it is negative (the code then counts as 0). A stop request ends a command that is waited for,
// with all it started. A command that cannot be started raises EOSError.
CommandOutcome ExecuteCommand(Mounter& mounter, const CommandCall& call, std::string_view task_name,
                              int timeout_ms, std::stop_token stop = {});

}  // namespace vtx
