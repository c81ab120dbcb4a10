// The host of the server script: one script language, the named objects the script may use,
// the script text, and the evaluation of one expression (an event call) in a fresh JavaScript
// engine on a thread of its own, under a time limit and a stop request of the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include "server/tasks/script_errors.h"

namespace vtx {

// The one language the host speaks; its name is compared without regard to case.
inline constexpr std::string_view kScriptLanguageJScript = "JScript";

inline constexpr int32_t kScriptUnknownLanguageCode = static_cast<int32_t>(0x80040005);
inline constexpr std::string_view kScriptUnknownLanguageText =
    "The operation could not be completed because the script engine has not been initialized "
    "to a valid language";
// The call text itself is wrong (it does not parse, or names what the script lacks).
inline constexpr int32_t kScriptCallSyntaxCode = 127;
inline constexpr std::string_view kScriptCallSyntaxText =
    "Niewłaściwa składnia polecenia lub parametrów: %S";
inline constexpr std::string_view kScriptCompilePrefix = "[Błąd kompilacji] ";
inline constexpr std::string_view kScriptRunPrefix = "[Błąd wykonania] ";
// The evaluation outlived its time limit (the system's wait time-out, 258).
inline constexpr std::string_view kScriptTimedOutText =
    "Błąd systemu. Kod: 258. Upłynął limit czasu operacji oczekiwania.";
// The status of a failure raised by a member of a named object or thrown as a plain value.
inline constexpr uint32_t kScriptExceptionStatus = 0x80020009;

// What a script hands to a member of a named object and gets back: nothing (an omitted
// argument or no result), a boolean, a number or a text.
using ScriptValue = std::variant<std::monostate, bool, double, std::string>;

bool IsOmitted(const ScriptValue& value);
std::string ScriptText(const ScriptValue& value);  // an omitted value is empty
int32_t ScriptInt(const ScriptValue& value, int32_t omitted);
bool ScriptBool(const ScriptValue& value, bool omitted);

// An object that the host offers to the script under a name. A member raises to fail; the
// script then gets an error with the failure's text.
class ScriptObject {
 public:
  using Arguments = std::vector<ScriptValue>;
  struct Method {
    std::string name;
    std::function<ScriptValue(const Arguments&)> call;
  };
  struct Property {
    std::string name;
    std::function<ScriptValue()> get;
    std::function<void(const ScriptValue&)> set;  // empty for a read-only property
  };
  struct Members {
    std::vector<Method> methods;
    std::vector<Property> properties;
  };

  virtual ~ScriptObject() = default;
  virtual Members ScriptMembers() = 0;
};

struct ScriptEvaluation;

class TFSScriptControl {
 public:
  // Time limits are compared as unsigned numbers: -1 never runs out; 0 is no limit either.
  static constexpr int32_t kNoTimeLimit = -1;

  TFSScriptControl();
  ~TFSScriptControl();
  TFSScriptControl(const TFSScriptControl&) = delete;
  TFSScriptControl& operator=(const TFSScriptControl&) = delete;

  void SetLanguage(std::string language) { language_ = std::move(language); }
  const std::string& Language() const { return language_; }
  // The object must outlive every evaluation.
  void AddNamedObject(std::string name, ScriptObject& object);
  void SetScriptText(std::string text) { script_ = std::move(text); }
  const std::string& ScriptText() const { return script_; }
  void SetTimeout(int32_t ms);
  int32_t Timeout() const;
  // Called on the caller's thread about every 50 ms while a script runs; raising ends the run
  // and the evaluation raises what it raised.
  void SetPollCallback(std::function<void()> poll) { poll_ = std::move(poll); }

  // Runs the script text, then the expression, and answers the expression's value as text
  // ("True"/"False" for a boolean, empty for nothing). Failures: EOleException for an unknown
  // language or a wrong call text, EActiveScriptError for an error of the script, EOSError
  // with kScriptTimedOutText when the time limit passed, or what the poll callback raised.
  // One evaluation at a time per host.
  std::string Evaluate(const std::string& expression);

  // ---- For the members of named objects, on the evaluation's thread ----
  // The host whose evaluation runs on this thread, or null.
  static TFSScriptControl* Current();
  // Waits the time unless the evaluation is being ended; answers false when it is.
  bool Pause(std::chrono::milliseconds time);
  bool Ending() const;
  // Requested when the evaluation is being ended; commands the script runs stop with it.
  std::stop_token StopToken() const;
  // Milliseconds left under the time limit (INT32_MAX without one).
  int32_t RemainingMs() const;
  // Runs work on the thread that called Evaluate and answers when it is done; raises what
  // work raised. Things bound to the caller's thread (its catalog object) are used this way.
  void RunOnCaller(const std::function<void()>& work);
  const std::string& StdOut() const { return std_out_; }
  void SetStdOut(std::string text) { std_out_ = std::move(text); }

 private:
  std::string language_ = std::string(kScriptLanguageJScript);
  std::vector<std::pair<std::string, ScriptObject*>> objects_;
  std::string script_;
  std::function<void()> poll_;
  std::string std_out_;
  std::atomic<uint32_t> timeout_ms_{0xFFFFFFFFu};
  ScriptEvaluation* running_ = nullptr;

  friend struct ScriptEvaluation;
};

}  // namespace vtx
