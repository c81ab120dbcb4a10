// Running the station's commands on the workstation: the command groups at their moments, the
// drive mappings of the "AUTO" group, and a single command that the server sends to be run at
// once, whose progress and output go back framed for the server's command window.
//
// A command runs as platform/command_exec.h says, as it does in the server's local test.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/command_exec.h"
#include "common/commands.h"
#include "platform/mounter.h"
#include "worker/mapping_list.h"

namespace vtx::worker {

// Where the results go: qpiMessage lines for the server's log, qpiExecCommand pieces for its
// command window.
class CommandSink {
 public:
  virtual ~CommandSink() = default;
  virtual void Message(int32_t level, const std::string& text) = 0;
  virtual void Output(const std::string& text) = 0;
};

struct CommandTimeouts {
  int group_ms = 1200000;  // a group command with the wait flag
  int remote_ms = 100000;  // a remote command with the wait flag
  int remote_delay_ms = 200;
};

class CommandRunner {
 public:
  CommandRunner(Mounter& mounter, MappingList& mappings, CommandSink& sink,
                std::stop_token stop = {}, CommandTimeouts timeouts = {});

  // Runs the commands of a group from the plain command text, one after the other; each is
  // reported, and a failing one does not stop the group.
  void RunGroup(std::string_view group, std::string_view command_text, std::string_view task_name);

  // Maps the drives of the "AUTO" group and of the mappings list that are not mapped yet.
  // A mapping that cannot be read raises EParseError.
  void MapDrives(std::string_view command_text);

  // Runs one enciphered command line from the server.
  void RemoteCommand(std::string_view enciphered, std::string_view task_name);

 private:
  void RunRemote(const std::vector<std::string>& fields, std::string_view task_name);
  void MapOne(const std::string& entry);

  Mounter& mounter_;
  MappingList& mappings_;
  CommandSink& sink_;
  std::stop_token stop_;
  CommandTimeouts timeouts_;
};

// The output as a report line: trimmed, every double blank, tab, CR and LF removed, and " - "
// in front when anything is left.
std::string CleanOutput(std::string_view output);

}  // namespace vtx::worker
