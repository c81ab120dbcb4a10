/*
 * Drives the script host end to end: a test sets a script text and a call, evaluates them, and
 * checks the returned text or the type, code and message of the exception. A probe object
 * registered with the host lets scripts call back into C++, which shows how values cross over,
 * which thread a member runs on and which host it finds. Most tests share a fixture with one probe
 * and one host, while the concurrency test builds a pair per thread. Settings such as language,
 * time limit and poll callback stay on the host between evaluations, so a test sets them before it
 * runs a script.
 */
#include "server/tasks/script_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/errors.h"
#include "server/tasks/script_errors.h"

namespace vtx {
namespace {

// A named object whose members record the thread they ran on and can fail on request.
class ProbeObject : public ScriptObject {
 public:
  Members ScriptMembers() override {
    // The lambdas below capture this, so the probe has to live as long as a script can call them.
    Members m;
    m.methods = {
        {"Fail", [](const Arguments& a) -> ScriptValue { throw EVTXBase(ScriptText(a.at(0))); }},
        {"Join",
         [](const Arguments& a) {
           std::string out;
           // Every argument ends with a bar and an omitted one shows as "<>", which keeps it
           // distinct from an empty text: ('a', 2, true, undefined) gives "a|2|true|<>|".
           for (const auto& v : a) out += (IsOmitted(v) ? "<>" : ScriptText(v)) + "|";
           return ScriptValue{out};
         }},
        {"OnCaller",
         [this](const Arguments&) {
           // RunOnCaller returns only after the work is done, so caller is already written when
           // the member answers and needs no lock.
           TFSScriptControl::Current()->RunOnCaller(
               [this] { caller = std::this_thread::get_id(); });
           return ScriptValue{};
         }},
    };
    // Limit has an empty setter and is therefore read-only; it reads the time limit through
    // Current(), so its value reveals which host the member found.
    m.properties = {
        {"Limit", [] { return ScriptValue{double(TFSScriptControl::Current()->Timeout())}; }, {}},
        {"Value", [this] { return ScriptValue{value}; },
         [this](const ScriptValue& v) { value = ScriptText(v); }},
    };
    return m;
  }

  // A default id belongs to no running thread, so a comparison with a real thread's id fails if
  // OnCaller never ran.
  std::thread::id caller;
  std::string value;
};

class ScriptHost : public ::testing::Test {
 protected:
  ScriptHost() { host_.AddNamedObject("Probe", probe_); }

  std::string Run(const std::string& script, const std::string& call) {
    host_.SetScriptText(script);
    return host_.Evaluate(call);
  }

  // Declared before host_ and so destroyed after it; the host keeps a pointer to this object.
  ProbeObject probe_;
  TFSScriptControl host_;
};

struct ValueCase {
  std::string script;
  std::string call;
  std::string value;
};

TEST_F(ScriptHost, AnswersTheCallsValueAsText) {
  const ValueCase cases[] = {
      {"function f(a, b) { return a + b; }", R"(f("x\\","\"y"))", "x\\\"y"},
      {"function f() { return 1 < 2; }", "f()", "True"},
      {"function f() { return 1 > 2; }", "f()", "False"},
      {"function f() {}", "f()", ""},
      {"function f() { return null; }", "f()", ""},
      {"function f() { return 6 * 7; }", "f()", "42"},
      {"var counter = 5;", "counter + 1", "6"},
      {"function f() { return Probe.Join('a', 2, true, undefined); }", "f()", "a|2|true|<>|"},
      {"function f() { Probe.Value = 'zażółć'; return Probe.Value; }", "f()", "zażółć"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.script, c.call), c.value) << c.script;
}

TEST_F(ScriptHost, OnlyJScriptIsALanguage) {
  host_.SetLanguage("jscript");
  EXPECT_EQ(Run("function f() { return 1; }", "f()"), "1");
  for (const char* language : {"VBScript", "PerlScript", ""}) {
    host_.SetLanguage(language);
    try {
      Run("function f() { return 1; }", "f()");
      ADD_FAILURE() << language;
    } catch (const EOleException& e) {
      EXPECT_EQ(e.ErrorCode(), static_cast<int32_t>(0x80040005));
      EXPECT_STREQ(e.what(),
                   "The operation could not be completed because the script engine has not been "
                   "initialized to a valid language");
    }
  }
}

struct ErrorCase {
  std::string script;
  std::string call;
  std::string text;
  int line;
  int32_t code;
};

// Lines count from the empty first line that the host puts before the script text.
TEST_F(ScriptHost, ScriptErrorsCarryTheirStageTextAndLine) {
  const ErrorCase cases[] = {
      {"function f() {\n  return 1 +;\n}\n", "f()",
       "[Błąd kompilacji] SyntaxError: empty expression not allowed (line 3) (#5). Wiersz: 3. "
       "Kolumna: 0",
       3, 5},
      {"function f(a) {\n\n  return a.b.c;\n}\n", "f(1)",
       "[Błąd wykonania] TypeError: cannot read property 'c' of undefined (#6). Wiersz: 4. "
       "Kolumna: 0",
       4, 6},
      {"function f() {\n  throw new Error('własny');\n}\n", "f()",
       "[Błąd wykonania] własny (#1). Wiersz: 3. Kolumna: 0", 3, 1},
      {"function f() {\n  throw 'napis';\n}\n", "f()",
       "[Błąd wykonania] napis (0x80020009). Wiersz: 0. Kolumna: 0", 0, int32_t(0x80020009)},
      {"function f() {\n  var x = 1;\n  Probe.Fail('nie wyszło');\n}\n", "f()",
       "[Błąd wykonania] nie wyszło (0x80020009). Wiersz: 4. Kolumna: 0", 4, int32_t(0x80020009)},
      {"var a = 1;\nundefinedName.x = 2;\n", "a",
       "[Błąd wykonania] ReferenceError: identifier 'undefinedName' undefined (#4). Wiersz: 3. "
       "Kolumna: 0",
       3, 4},
  };
  for (const auto& c : cases) {
    try {
      Run(c.script, c.call);
      ADD_FAILURE() << c.script;
    } catch (const EActiveScriptError& e) {
      EXPECT_EQ(e.what(), c.text);
      EXPECT_EQ(e.Line(), c.line) << c.text;
      EXPECT_EQ(e.Column(), 0);
      EXPECT_EQ(e.ErrorCode(), c.code) << c.text;
    }
  }
}

TEST_F(ScriptHost, AWrongCallTextIsASyntaxErrorOfTheCall) {
  // An unfinished argument list, a function the script lacks and a surplus parenthesis all have to
  // be blamed on the call, not on the script.
  for (const char* call : {"f(\"a\",", "g(\"a\")", "f(\"a\"))"}) {
    try {
      Run("function f(a) { return a; }", call);
      ADD_FAILURE() << call;
    } catch (const EActiveScriptError&) {
      ADD_FAILURE() << call;
    } catch (const EOleException& e) {
      EXPECT_EQ(e.ErrorCode(), 127);
      EXPECT_EQ(e.what(), std::string("[Błąd wykonania] Niewłaściwa składnia polecenia lub "
                                      "parametrów: ") +
                              call);
    }
  }
}

TEST_F(ScriptHost, TimeLimitEndsAScriptThatDoesNotStop) {
  host_.SetTimeout(200);
  // The second loop catches errors inside an endless outer loop. If the script could catch the
  // interruption, it would start over and Evaluate would never return.
  for (const char* loop : {"for (;;) {}", "for (;;) { try { for (;;) {} } catch (e) {} }"}) {
    try {
      Run(std::string("function f() { ") + loop + " }", "f()");
      ADD_FAILURE() << loop;
    } catch (const EOSError& e) {
      EXPECT_STREQ(e.what(), "Błąd systemu. Kod: 258. Upłynął limit czasu operacji oczekiwania.");
    }
  }
}

// A limit of -1 is the largest unsigned number: no limit at all, not one already passed.
TEST_F(ScriptHost, MinusOneIsNoLimit) {
  // Busy for 150 ms, which outlasts the 20 ms limit below but ends by itself when there is none.
  const std::string busy =
      "function f() { var t = Date.now(); while (Date.now() - t < 150) {} return 'ok'; }";
  host_.SetTimeout(TFSScriptControl::kNoTimeLimit);
  EXPECT_EQ(Run(busy, "f()"), "ok");
  host_.SetTimeout(20);
  EXPECT_THROW(Run(busy, "f()"), EOSError);
}

TEST_F(ScriptHost, PollCallbackStopsTheRunWithItsOwnError) {
  int polls = 0;
  host_.SetPollCallback([&] {
    // A plain counter is enough because the callback runs on the thread that called Evaluate. The
    // final count of 3 also shows that polling stops once the callback has raised.
    if (++polls == 3) throw EVTXExceptionBreak();
  });
  try {
    Run("function f() { for (;;) {} }", "f()");
    ADD_FAILURE();
  } catch (const EVTXExceptionBreak& e) {
    EXPECT_STREQ(e.what(), "Anulowano.");
  }
  EXPECT_EQ(polls, 3);
}

TEST_F(ScriptHost, WorkForTheCallerRunsOnTheCallersThread) {
  Run("function f() { Probe.OnCaller(); }", "f()");
  EXPECT_EQ(probe_.caller, std::this_thread::get_id());
}

// Each evaluation's members find their own host, also when two run at once.
TEST(ScriptHosts, ConcurrentEvaluationsKeepTheirOwnHost) {
  // The limits differ only to tell the hosts apart, and both far exceed the 100 ms of work. That
  // work makes the runs overlap, so a current host shared between threads could give one script
  // the other's limit.
  auto evaluate = [](int32_t limit) {
    ProbeObject probe;
    TFSScriptControl host;
    host.AddNamedObject("Probe", probe);
    host.SetTimeout(limit);
    host.SetScriptText(
        "function f() { var t = Date.now(); while (Date.now() - t < 100) {} return Probe.Limit; "
        "}");
    return host.Evaluate("f()");
  };
  auto first = std::async(std::launch::async, evaluate, 40000);
  auto second = std::async(std::launch::async, evaluate, 50000);
  EXPECT_EQ(first.get(), "40000");
  EXPECT_EQ(second.get(), "50000");
}

TEST(ScriptValues, Conversions) {
  EXPECT_EQ(ScriptInt(ScriptValue{}, 7), 7);
  EXPECT_EQ(ScriptInt(ScriptValue{std::string(" 12 ")}, 0), 12);
  EXPECT_EQ(ScriptInt(ScriptValue{-1.0}, 0), -1);
  EXPECT_THROW(ScriptInt(ScriptValue{std::string("x")}, 0), EVTXIvalidArgument);
  // 5e9 is above the 32-bit maximum of 2147483647 and is refused instead of being wrapped or
  // clamped.
  EXPECT_THROW(ScriptInt(ScriptValue{5e9}, 0), EVTXIvalidArgument);
  EXPECT_TRUE(ScriptBool(ScriptValue{std::string("TRUE")}, false));
  // The fallback applies only to an omitted value: a present 0.0 is false even though the fallback
  // is true.
  EXPECT_FALSE(ScriptBool(ScriptValue{0.0}, true));
  EXPECT_TRUE(ScriptBool(ScriptValue{}, true));
  EXPECT_EQ(ScriptText(ScriptValue{2.5}), "2.5");
  EXPECT_EQ(ScriptText(ScriptValue{3.0}), "3");
}

}  // namespace
}  // namespace vtx
