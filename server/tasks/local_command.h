// The test of a command on the server itself ("Przetestuj" for "*SERWER*"): a drive mapping
// through the mounter, any other command run with its output captured, as the workstation
// runs it. The output goes to the response window titled "*SERWER*" as one text.
#pragma once

#include <string>

#include "common/commands.h"
#include "platform/mounter.h"

namespace vtx {

struct LocalCommandTimeouts {
  int wait_ms = 100000;  // a command with the wait flag; without it the command is not waited for
};

// Runs the command and answers its output; a failure's message is appended to the output, so
// this never raises.
std::string RunLocalCommand(const TCommand& command, Mounter& mounter,
                            LocalCommandTimeouts timeouts = {});

}  // namespace vtx
