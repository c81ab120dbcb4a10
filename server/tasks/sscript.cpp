#include "server/tasks/sscript.h"

#include <algorithm>

#include "base/errors.h"
#include "platform/process.h"
#include "server/catalog/catalog_database.h"
#include "server/catalog/catalog_log.h"

namespace vtx {

namespace {

// How long a member waits for the host to end a script whose limit has passed.
constexpr std::chrono::milliseconds kEndingWait{2000};

// The host of the run in progress; members that need one fail without it.
TFSScriptControl& CurrentHost() {
  TFSScriptControl* host = TFSScriptControl::Current();
  if (host == nullptr) throw EVTXBase("Błąd wewnętrzny SCR02 - Brak wykonywanego skryptu.");
  return *host;
}

const ScriptValue& Argument(const ScriptObject::Arguments& args, size_t index) {
  static const ScriptValue kOmitted;
  return index < args.size() ? args[index] : kOmitted;
}

}  // namespace

void CatalogScriptLog::Write(int32_t level, int32_t kind, std::string_view text) {
  catalog_.Log(kLogServer, level, text, {}, 0, kind);
}

void TSScript::Write(int32_t level, const std::string& text) {
  // The log belongs to the thread that started the event; the script runs on another one.
  const auto write = [&] { log_.Write(level, kScriptObjectKind, text); };
  if (TFSScriptControl* host = TFSScriptControl::Current()) {
    host->RunOnCaller(write);
  } else {
    write();
  }
}

void TSScript::Log(int32_t event_type, const std::string& text) {
  const int32_t level = event_type == 1   ? kLevelWarning
                        : event_type == 2 ? kLevelError
                                          : kLevelInformation;
  Write(level, text);
}

void TSScript::Echo(const std::string& text) {
  Write(kLevelInformation, text);
}

void TSScript::Sleep(int32_t ms) {
  if (!CurrentHost().Pause(std::chrono::milliseconds(std::max(ms, 0)))) {
    throw EVTXExceptionBreak();
  }
}

// The window style has no meaning here: commands run without a window.
int32_t TSScript::Run(const std::string& command, int32_t /*window_style*/, bool wait) {
  TFSScriptControl& host = CurrentHost();
  // A command never outlives the script's own time limit, so that ending the script does not
  // wait for it.
  const int32_t requested = wait ? kRunWaitTimeoutMs : kRunNoWaitTimeoutMs;
  const int32_t remaining = host.RemainingMs();
  if (host.Ending() || remaining <= 0) throw EVTXExceptionBreak();
  CapturedRun run = RunCaptured(command, std::min(requested, remaining), host.StopToken());
  if (run.stopped) throw EVTXExceptionBreak();
  if (run.timed_out && remaining < requested) {
    // Cut at the script's limit: the host is about to end the script.
    host.Pause(kEndingWait);
    throw EVTXExceptionBreak();
  }
  const int32_t code = run.timed_out ? kStillActive : run.exit_code;
  host.SetStdOut(std::move(run.output));
  if (code != 0 && code != kStillActive && !host.StdOut().empty()) throw EVTXBase(host.StdOut());
  return code;
}

void TSScript::TapeFormat(bool /*full*/, const std::string& /*label*/) {
  throw EVTXBase(std::string(kNoTapeDeviceText));
}

ScriptObject::Members TSScript::ScriptMembers() {
  Members members;
  members.methods = {
      {"Log",
       [this](const Arguments& a) {
         Log(ScriptInt(Argument(a, 0), 0), ScriptText(Argument(a, 1)));
         return ScriptValue{};
       }},
      {"TapeFormat",
       [this](const Arguments& a) {
         TapeFormat(ScriptBool(Argument(a, 0), false), ScriptText(Argument(a, 1)));
         return ScriptValue{};
       }},
      {"Echo",
       [this](const Arguments& a) {
         Echo(ScriptText(Argument(a, 0)));
         return ScriptValue{};
       }},
      {"Sleep",
       [this](const Arguments& a) {
         Sleep(ScriptInt(Argument(a, 0), 0));
         return ScriptValue{};
       }},
      {"Run",
       [this](const Arguments& a) {
         const int32_t code = Run(ScriptText(Argument(a, 0)), ScriptInt(Argument(a, 1), 0),
                                  ScriptBool(Argument(a, 2), false));
         return ScriptValue{static_cast<double>(code)};
       }},
  };
  members.properties = {
      {"Timeout", [] { return ScriptValue{static_cast<double>(CurrentHost().Timeout())}; },
       [](const ScriptValue& v) { CurrentHost().SetTimeout(ScriptInt(v, 0)); }},
      {"StdOut", [] { return ScriptValue{CurrentHost().StdOut()}; }, {}},
  };
  return members;
}

}  // namespace vtx
