/*
 * Turns a command call into one shell line, a reportable text or an actual run. FTPUSE goes to the
 * mounter and returns early; other programs become a line from ShellLine that RunCaptured
 * executes. Program words are compared after trimming and without regard to case. The run and the
 * report are built separately, because the report holds the task name as plain text and masks the
 * password, while the shell gets the name through a variable.
 */
#include "common/command_exec.h"

#include "base/strings.h"
#include "platform/process.h"

namespace vtx {
namespace {

constexpr char kTaskNameVariable[] = "VTX_TASKNAME";
constexpr char kHiddenPassword[] = "********";

bool IsWord(std::string_view text, std::string_view word) {
  return SameTextNoCase(Trim(text), word);
}

// "/C command" or "/K command" as the shell command line.
std::string ShellParameters(std::string_view parameters) {
  std::string text = Trim(parameters);
  if (text.size() >= 2 && text[0] == '/' &&
      (text[1] == 'C' || text[1] == 'c' || text[1] == 'K' || text[1] == 'k')) {
    // The switch counts only when a blank or the end follows: "/C dir" gives "dir", "/C" gives an
    // empty line, and "/Cdir" stays whole.
    if (text.size() == 2 || static_cast<unsigned char>(text[2]) <= ' ') return Trim(text.substr(2));
  }
  return text;
}

}  // namespace

std::string ShellLine(const CommandCall& call, std::string_view task_name) {
  std::string line =
      IsWord(call.program, kCommandShell)
          ? ShellParameters(call.parameters.value_or(""))
          : ShellQuote(call.program) + (call.parameters ? " " + *call.parameters : std::string());
  std::string placed = ReplaceNoCase(line, kTaskNamePlaceholder, "${VTX_TASKNAME}");
  // An unchanged line holds no placeholder and needs no variable. Otherwise "echo %taskname%"
  // becomes the assignment, the export and then "echo ${VTX_TASKNAME}".
  if (placed == line) return line;
  return std::string(kTaskNameVariable) + "=" + ShellQuote(task_name) + "; export " +
         kTaskNameVariable + "; " + placed;
}

std::string ReportedLine(const CommandCall& call, std::string_view task_name) {
  if (!IsWord(call.program, kCommandFtpUse) || !call.parameters)
    return CommandLineText(call, task_name);
  FtpDrive ftp = ParseFtpUseParameter(*call.parameters);
  CommandCall shown = call;
  // The mask has a fixed length, so the report does not reveal the password's length either.
  shown.parameters = ftp.drive + " " + ftp.site +
                     (ftp.password.empty() ? "" : std::string(" ") + kHiddenPassword) +
                     (ftp.user.empty() ? "" : " /USER:" + ftp.user);
  return CommandLineText(shown, task_name);
}

CommandOutcome ExecuteCommand(Mounter& mounter, const CommandCall& call, std::string_view task_name,
                              int timeout_ms, std::stop_token stop) {
  CommandOutcome outcome;
  if (IsWord(call.program, kCommandFtpUse)) {
    MountResult mounted = mounter.MapFtp(ParseFtpUseParameter(call.parameters.value_or("")));
    outcome.code = mounted.code;
    outcome.failed = mounted.code != 0;
    outcome.output = mounted.text;
    return outcome;
  }
  CapturedRun run = RunCaptured(ShellLine(call, task_name), timeout_ms, std::move(stop));
  outcome.code = run.exit_code;
  // A command that outlives its time limit did not succeed, whatever it may still do.
  outcome.failed = run.exit_code != 0 || run.stopped || (timeout_ms >= 0 && run.timed_out);
  outcome.output = run.output;
  return outcome;
}

}  // namespace vtx
