// The events of the server script: which function of the script the server calls when, with
// which arguments, and the run of one event with its log entries.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/tasks/sscript.h"

namespace vtx {

class ICatalogLog;
class IServerSettings;

// The events and the names of their arguments as the shipped template declares them.
struct ScriptEventInfo {
  std::string_view name;
  std::array<std::string_view, 5> arguments;
  size_t argument_count;
};
inline constexpr std::array<ScriptEventInfo, 7> kScriptEvents = {{
    {"OnStart", {"AsApplication"}, 1},  // 1 as an application, 0 as a service
    {"OnStop", {"AsApplication"}, 1},
    {"BeforeBackup", {"Comp", "Task", "File"}, 3},
    {"AfterBackup", {"Comp", "Task", "File", "Error"}, 4},
    {"BeforeReplication", {"Comps", "Tasks", "Kind", "Destination"}, 4},
    {"AfterReplication", {"Comps", "Tasks", "Kind", "Destination"}, 4},
    {"OnReplicationError", {"Comps", "Tasks", "Kind", "Destination", "Error"}, 5},
}};

// How long one event may run.
inline constexpr int32_t kScriptEventTimeoutMs = 60000;

// A text as a JavaScript string literal in double quotes: whatever it holds, the function
// receives exactly this text and nothing of it is read as code.
std::string JavaScriptStringLiteral(std::string_view text);
// name(arg1,arg2,...), every argument a string literal.
std::string ScriptCallText(std::string_view name, const std::vector<std::string>& args);
// An error text as the log keeps it: trimmed, without double spaces, tabs and line breaks.
std::string ScriptLogText(std::string_view error);

struct ServerScript {
  std::string code;      // plain text
  std::string language;  // ScriptLang
};

// The server's script as SETTINGS keeps it.
ServerScript ReadServerScript(IServerSettings& settings);

struct ScriptEventRun {
  int32_t timeout_ms = kScriptEventTimeoutMs;
  std::function<void()> poll;  // may raise to stop the script
};

enum class ScriptEventOutcome { kSkipped, kDone, kFailed };

// Runs the event's function when the script mentions the event's name (in any case); logs
// the call and its outcome. Never raises. `result` (may be null) gets the function's value.
ScriptEventOutcome RunScriptEvent(const ServerScript& script, ScriptLog& log, std::string_view name,
                                  const std::vector<std::string>& args, std::string* result,
                                  const ScriptEventRun& run = {});

// The same with the script from the catalog and the log of "*SERWER*".
ScriptEventOutcome RunScriptEvent(IServerSettings& settings, ICatalogLog& catalog_log,
                                  std::string_view name, const std::vector<std::string>& args,
                                  std::string* result);

// The shape the jobs take as their script hook (no result wanted).
void RunServerScriptEvent(IServerSettings& settings, ICatalogLog& catalog_log,
                          const std::string& event, const std::vector<std::string>& args);

}  // namespace vtx
