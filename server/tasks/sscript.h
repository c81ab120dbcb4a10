// The object "SScript" that the server script gets: logging to the server's log, running
// programs, waiting, and the time limit and output of the run in progress.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/tasks/script_host.h"

namespace vtx {

class ICatalogLog;

// Event classes of the script's log entries.
inline constexpr int32_t kScriptEventKind = 2000;   // the event calls and their outcome
inline constexpr int32_t kScriptObjectKind = 2100;  // what the script logs itself

// Where the script's log entries go. Written only on the thread that runs the event.
class ScriptLog {
 public:
  virtual ~ScriptLog() = default;
  virtual void Write(int32_t level, int32_t kind, std::string_view text) = 0;
};

// The server's log under "*SERWER*".
class CatalogScriptLog : public ScriptLog {
 public:
  explicit CatalogScriptLog(ICatalogLog& catalog) : catalog_(catalog) {}
  void Write(int32_t level, int32_t kind, std::string_view text) override;

 private:
  ICatalogLog& catalog_;
};

// Time limits of Run: waiting for the command, or only briefly.
inline constexpr int32_t kRunWaitTimeoutMs = 2147483647;
inline constexpr int32_t kRunNoWaitTimeoutMs = 3000;
// A result code that means the command still runs.
inline constexpr int32_t kStillActive = 259;

inline constexpr std::string_view kNoTapeDeviceText =
    "Nie można sformatować taśmy: brak dostępnego urządzenia taśmowego.";

class TSScript : public ScriptObject {
 public:
  explicit TSScript(ScriptLog& log) : log_(log) {}
  Members ScriptMembers() override;

  // The members as the script sees them; those that need the run in progress find its host
  // through TFSScriptControl::Current().
  void Log(int32_t event_type, const std::string& text);
  void Echo(const std::string& text);
  void Sleep(int32_t ms);
  int32_t Run(const std::string& command, int32_t window_style, bool wait);
  void TapeFormat(bool full, const std::string& label);

 private:
  void Write(int32_t level, const std::string& text);

  ScriptLog& log_;
};

}  // namespace vtx
