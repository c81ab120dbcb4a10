/*
 * Calls one function of the server script for an event and turns whatever happens into an outcome
 * and log entries. The event name and its arguments become one call expression, with each argument
 * quoted as a literal, and a fresh script host evaluates the script followed by that call. The
 * overload that takes the settings reads the script and wraps the catalog's log, then hands both
 * to the one that takes a script; RunServerScriptEvent drops the outcome. The call is logged
 * before the host starts, so a failing run leaves its call in the log ahead of the error.
 */
#include "server/tasks/script_events.h"

#include <fmt/format.h>

#include "base/errors.h"
#include "base/strings.h"
#include "server/catalog/catalog_log.h"
#include "server/catalog/server_settings.h"

namespace vtx {

namespace {

constexpr std::string_view kCallLogText = "Wykonywanie polecenia: ";
constexpr std::string_view kDoneLogText = "Polecenie wykonane";
constexpr std::string_view kFailureLogText = "Skrypt: ";

// One pass from left to right; what was put in is not searched again, so three spaces with a pair
// removed leave one. `what` must not be empty, or the search would stay on one spot.
std::string ReplaceAll(std::string text, std::string_view what, std::string_view with) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from).append(with);
    from = at + what.size();
  }
  return out.append(text, from, std::string::npos);
}

// A cheap filter, not a parse: OnStart is also found inside OnStartup, and the call itself then
// shows whether the function exists.
bool MentionsEvent(std::string_view code, std::string_view name) {
  return UpperCase(code).find(UpperCase(name)) != std::string::npos;
}

// Logging must not turn a script's failure into the caller's.
void WriteQuietly(ScriptLog& log, int32_t level, const std::string& text) {
  try {
    log.Write(level, kScriptEventKind, text);
  } catch (const std::exception&) {
  }
}

}  // namespace

std::string JavaScriptStringLiteral(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, since a negative char from a UTF-8 byte would pass the test for control characters
    // below.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // The line and paragraph separators end a line inside a literal of older engines.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips two of the three bytes; the loop's own step passes the third.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The name goes in unquoted, as code; only the arguments may carry text from elsewhere.
std::string ScriptCallText(std::string_view name, const std::vector<std::string>& args) {
  std::string call = std::string(name) + "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) call += ",";
    call += JavaScriptStringLiteral(args[i]);
  }
  return call + ")";
}

std::string ScriptLogText(std::string_view error) {
  std::string text = Trim(error);
  text = ReplaceAll(std::move(text), "  ", "");
  for (const char* gone : {"\t", "\r", "\n"}) text = ReplaceAll(std::move(text), gone, "");
  return text;
}

ServerScript ReadServerScript(IServerSettings& settings) {
  return {settings.ScriptCode(), settings.ScriptLanguage()};
}

ScriptEventOutcome RunScriptEvent(const ServerScript& script, ScriptLog& log, std::string_view name,
                                  const std::vector<std::string>& args, std::string* result,
                                  const ScriptEventRun& run) {
  if (result != nullptr) result->clear();
  if (script.code.empty() || script.language.empty() || !MentionsEvent(script.code, name)) {
    return ScriptEventOutcome::kSkipped;
  }
  try {
    const std::string call = ScriptCallText(name, args);
    log.Write(kLevelInformation, kScriptEventKind, std::string(kCallLogText) + call);
    // Declared before the host, which keeps only a pointer to it: the host has to go first.
    TSScript sscript(log);
    TFSScriptControl host;
    host.SetLanguage(script.language);
    host.AddNamedObject("SScript", sscript);
    host.SetScriptText(script.code);
    host.SetTimeout(run.timeout_ms);
    host.SetPollCallback(run.poll);
    std::string value = host.Evaluate(call);
    if (result != nullptr) *result = std::move(value);
    log.Write(kLevelInformation, kScriptEventKind, std::string(kDoneLogText));
    return ScriptEventOutcome::kDone;
  } catch (const std::exception& e) {
    WriteQuietly(log, kLevelError, std::string(kFailureLogText) + ScriptLogText(e.what()));
    return ScriptEventOutcome::kFailed;
  }
}

ScriptEventOutcome RunScriptEvent(IServerSettings& settings, ICatalogLog& catalog_log,
                                  std::string_view name, const std::vector<std::string>& args,
                                  std::string* result) {
  // Cleared here too, because a failed read of the settings returns before the other overload
  // could do it.
  if (result != nullptr) result->clear();
  CatalogScriptLog log(catalog_log);
  ServerScript script;
  try {
    script = ReadServerScript(settings);
  } catch (const std::exception& e) {
    WriteQuietly(log, kLevelError, std::string(kFailureLogText) + ScriptLogText(e.what()));
    return ScriptEventOutcome::kFailed;
  }
  return RunScriptEvent(script, log, name, args, result);
}

void RunServerScriptEvent(IServerSettings& settings, ICatalogLog& catalog_log,
                          const std::string& event, const std::vector<std::string>& args) {
  RunScriptEvent(settings, catalog_log, event, args, nullptr);
}

}  // namespace vtx
