/*
 * Runs one command for a test and gathers everything, failures included, into a single text. Both
 * paths append to the string owned by RunLocalCommand, so what was written before an exception
 * stays in front of its message.
 */
#include "server/tasks/local_command.h"

#include "base/errors.h"
#include "base/strings.h"
#include "base/text_format.h"
#include "common/command_exec.h"

namespace vtx {
namespace {

void MapOnServer(const TCommand& command, Mounter& mounter, std::string& output) {
  const MapParameter map = ParseMapParameter(command.parameters);
  // Added only after the parameters parse, so a malformed one yields just the parser's message;
  // added before the mount, so a refusal still shows the drive and its target.
  output += std::string(kOutputMapHead) + map.drive + "->" + map.remote + "\r\n\r\n";
  const MountResult result = mounter.MapDrive(map.drive, map.remote, map.user, map.password);
  if (result.code != 0)
    throw EOSError(result.code, FormatText("Nie można zmapować zasobu. %S", {result.text}));
  output += kOutputMapTail;
}

void RunOnServer(const TCommand& command, Mounter& mounter, LocalCommandTimeouts timeouts,
                 std::string& output) {
  CommandCall call;
  call.wait = command.wait;
  call.program = command.command;
  if (!command.parameters.empty()) call.parameters = command.parameters;
  // No backup job runs for a test, so "%TASKNAME%" is the unknown task.
  output +=
      ExecuteCommand(mounter, call, kUnknownTaskName, command.wait ? timeouts.wait_ms : -1).output;
}

}  // namespace

std::string RunLocalCommand(const TCommand& command, Mounter& mounter,
                            LocalCommandTimeouts timeouts) {
  std::string output;
  try {
    // " map " is trimmed and compared without case, so it still takes the mapping path.
    if (SameTextNoCase(Trim(command.command), kCommandMap))
      MapOnServer(command, mounter, output);
    else
      RunOnServer(command, mounter, timeouts, output);
  } catch (const std::exception& error) {
    output += error.what();
  }
  return output;
}

}  // namespace vtx
