/*
 * Checks the events from the quoting of one argument up to the rows in a catalog's log. The text
 * tests call the quoting and log-text functions directly; the fixture runs scripts in the real
 * engine with a fake log in memory, so its tests compare levels, kinds and texts of entries; the
 * last test goes through the settings and the log table. A run that starts leaves its call as the
 * first entry and its outcome as the last, and the tests index the entries by that order.
 */
#include "server/tasks/script_events.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/errors.h"
#include "server/catalog/catalog_layer.h"
#include "server/catalog/catalog_test_support.h"
#include "server/tasks/script_test_support.h"

namespace vtx {
namespace {

using Entry = testing::FakeScriptLog::Entry;

constexpr char kTimedOut[] = "Błąd systemu. Kod: 258. Upłynął limit czasu operacji oczekiwania.";

// Every event's function writes what it received, one argument per log line.
std::string EchoingScript() {
  // Built from kScriptEvents, so an event added there gets its function here. The function loops
  // over `arguments` and not over its declared names, so a surplus or lost argument would show in
  // the log and in the returned count.
  std::string script;
  for (const auto& event : kScriptEvents) {
    std::string params;
    for (size_t i = 0; i < event.argument_count; ++i) {
      params += (i ? ", " : "") + std::string(event.arguments[i]);
    }
    script += "function " + std::string(event.name) + "(" + params + ") {\n" +
              "  for (var i = 0; i < arguments.length; i++) SScript.Log(0, arguments[i]);\n" +
              "  return arguments.length;\n}\n";
  }
  return script;
}

class ScriptEvents : public ::testing::Test {
 protected:
  ScriptEventOutcome Run(const std::string& code, std::string_view event,
                         const std::vector<std::string>& args, std::string* result = nullptr,
                         const std::string& language = "JScript") {
    return RunScriptEvent({code, language}, log_, event, args, result, run_);
  }

  testing::FakeScriptLog log_;
  ScriptEventRun run_;
};

TEST(ScriptEventText, StringLiteralsKeepEveryCharacterAsData) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {R"(C:\Kopie\"nowe")", R"("C:\\Kopie\\\"nowe\"")"},
      {"a\r\nb\tc", R"("a\r\nb\tc")"},
      {std::string("x\x01y\x7f", 4), R"("x\u0001y\u007f")"},
      {"p\u2028q\u2029r", R"("p\u2028q\u2029r")"},
      {"zażółć", R"("zażółć")"},
  };
  for (const auto& [text, literal] : cases) EXPECT_EQ(JavaScriptStringLiteral(text), literal);
  EXPECT_EQ(ScriptCallText("AfterBackup", {"st", "t", "p", "0"}),
            R"(AfterBackup("st","t","p","0"))");
  EXPECT_EQ(ScriptCallText("OnStart", {}), "OnStart()");
}

TEST(ScriptEventText, LogTextLosesDoubleSpacesTabsAndLineBreaks) {
  // Trimmed first; then the pair after a and one pair of the three spaces before c vanish, giving
  // `ab c`. The tab before d and the line break before e go last.
  EXPECT_EQ(ScriptLogText("  a  b   c\td\r\ne \n"), "ab cde");
  EXPECT_EQ(ScriptLogText("jeden  dwa"), "jedendwa");
  EXPECT_EQ(ScriptLogText("\r\n"), "");
}

// Backslashes, quotes, line breaks and text that would close the literal reach the function
// unchanged; nothing of an argument runs as code.
TEST_F(ScriptEvents, BackupEventsReceiveTheirArgumentsUnchanged) {
  const std::string path = "/kopie/\\\\serwer\\udział\\\"dziwne\"\r\nnazwa\t\u2028.zip";
  // Put in unquoted, this would close the literal and the call, log a line of its own and open a
  // new literal, leaving text that still parses. The exact list of entries below has no room for
  // that line.
  const std::string injection = "\"); SScript.Log(2, 'wstrzyknięte'); (\"";
  const std::vector<std::string> before = {"STACJA\\1", injection, path};
  const std::vector<std::string> after = {"STACJA\\1", injection, path, "0"};
  std::string result;
  ASSERT_EQ(Run(EchoingScript(), "BeforeBackup", before, &result), ScriptEventOutcome::kDone);
  EXPECT_EQ(result, "3");
  ASSERT_EQ(Run(EchoingScript(), "AfterBackup", after, &result), ScriptEventOutcome::kDone);
  EXPECT_EQ(result, "4");

  // Kind 2000 marks the entries of the event run itself, 2100 those the script writes with
  // SScript.Log.
  std::vector<Entry> expected = {
      {2000, 2000, "Wykonywanie polecenia: " + ScriptCallText("BeforeBackup", before), {}}};
  for (const auto& a : before) expected.push_back({2000, 2100, a, {}});
  expected.push_back({2000, 2000, "Polecenie wykonane", {}});
  expected.push_back(
      {2000, 2000, "Wykonywanie polecenia: " + ScriptCallText("AfterBackup", after), {}});
  for (const auto& a : after) expected.push_back({2000, 2100, a, {}});
  expected.push_back({2000, 2000, "Polecenie wykonane", {}});
  EXPECT_EQ(log_.entries, expected);
}

// Three reasons to skip: no mention of the name, no code, no language. The endless loops would
// hold a run until its limit, and the old text in `result` shows that a skip clears it too.
TEST_F(ScriptEvents, AScriptWithoutTheEventIsNotRun) {
  const std::string script = "function AfterBackup(Comp, Task, File, Error) { for (;;) {} }";
  std::string result = "stare";
  EXPECT_EQ(Run(script, "BeforeBackup", {"a", "b", "c"}, &result), ScriptEventOutcome::kSkipped);
  EXPECT_EQ(result, "");
  EXPECT_EQ(Run("", "OnStart", {"1"}), ScriptEventOutcome::kSkipped);
  EXPECT_EQ(Run("function OnStart(a) { for (;;) {} }", "OnStart", {"1"}, nullptr, ""),
            ScriptEventOutcome::kSkipped);
  EXPECT_TRUE(log_.entries.empty());
}

// The name test is a plain substring test without regard to case: a comment is enough.
TEST_F(ScriptEvents, AnEventNamedOnlyInACommentRunsAndFails) {
  const std::string script = "// beforebackup: nic do zrobienia\nvar x = 1;\n";
  // The comment passes the name test, the script's top level runs, and the call then meets an
  // undefined function. That error arises in the call text and not in the script, so it is logged
  // as a wrong call, without a line.
  EXPECT_EQ(Run(script, "BeforeBackup", {"a", "b", "c"}), ScriptEventOutcome::kFailed);
  const std::vector<Entry> expected = {
      {2000, 2000, R"(Wykonywanie polecenia: BeforeBackup("a","b","c"))", {}},
      {5000,
       2000,
       R"(Skrypt: [Błąd wykonania] Niewłaściwa składnia polecenia lub parametrów: BeforeBackup("a","b","c"))",
       {}},
  };
  EXPECT_EQ(log_.entries, expected);
}

TEST_F(ScriptEvents, SleepPastTheLimitIsStoppedWithTheWaitTimeOut) {
  // The script asks for 70 s and gets 0.3 s; the pause has to end with the stop request and not
  // with its own time.
  run_.timeout_ms = 300;  // the server's limit is kScriptEventTimeoutMs
  const std::string script = "function AfterBackup(c, t, f, e) {\n  SScript.Sleep(70000);\n}\n";
  EXPECT_EQ(Run(script, "AfterBackup", {"s", "t", "f", "0"}), ScriptEventOutcome::kFailed);
  ASSERT_EQ(log_.entries.size(), 2u);
  EXPECT_EQ(log_.entries[1], (Entry{5000, 2000, std::string("Skrypt: ") + kTimedOut, {}}));
  EXPECT_EQ(kScriptEventTimeoutMs, 60000);
}

TEST_F(ScriptEvents, StopRequestEndsTheEvent) {
  // Thrown on the thread that supervises the run; Evaluate hands it on in place of the error with
  // which the script ended.
  run_.poll = [] { throw EVTXExceptionBreak(); };
  EXPECT_EQ(Run("function OnStop(a) { SScript.Sleep(70000); }", "OnStop", {"0"}),
            ScriptEventOutcome::kFailed);
  EXPECT_EQ(log_.Texts().back(), "Skrypt: Anulowano.");
}

struct FailureCase {
  std::string script;
  std::string logged;
};

TEST_F(ScriptEvents, ErrorsAreLoggedWithTheirTextsAndLines) {
  const FailureCase cases[] = {
      {"// Zdarzenia\nfunction OnStart(a) {\n  if (a == 1 {\n  }\n}\n",
       "Skrypt: [Błąd kompilacji] SyntaxError: parse error (line 4) (#5). Wiersz: 4. Kolumna: 0"},
      {"function OnStart(a) {\n  var x;\n  x.y = 1;\n}\n",
       "Skrypt: [Błąd wykonania] TypeError: cannot write property 'y' of undefined (#6). Wiersz: "
       "4. Kolumna: 0"},
      {"function OnStart(a) {\n  SScript.Run('echo \"nie  ma\tpliku\"; exit 2', 0, true);\n}\n",
       "Skrypt: [Błąd wykonania] niemapliku (0x80020009). Wiersz: 3. Kolumna: 0"},
  };
  for (const auto& c : cases) {
    log_.entries.clear();
    EXPECT_EQ(Run(c.script, "OnStart", {"1"}), ScriptEventOutcome::kFailed);
    ASSERT_EQ(log_.entries.size(), 2u) << c.script;
    EXPECT_EQ(log_.entries[1], (Entry{5000, 2000, c.logged, {}}));
  }
}

// The name and a language are both there, so nothing is skipped; Evaluate refuses the language
// before an engine starts.
TEST_F(ScriptEvents, OtherLanguagesFail) {
  EXPECT_EQ(Run("Sub OnStart(a)\nEnd Sub", "OnStart", {"1"}, nullptr, "VBScript"),
            ScriptEventOutcome::kFailed);
  EXPECT_EQ(log_.Texts().back(),
            "Skrypt: The operation could not be completed because the script engine has not "
            "been initialized to a valid language");
}

TEST_F(ScriptEvents, ReplicationErrorAnswersTheFunctionsValue) {
  const std::string script = "function OnReplicationError(c, t, k, d, e) { return e == '5'; }";
  std::string result;
  Run(script, "OnReplicationError", {"", "", "1", "/mnt/kopie", "5"}, &result);
  EXPECT_EQ(result, "True");
  Run(script, "OnReplicationError", {"", "", "1", "/mnt/kopie", "6"}, &result);
  EXPECT_EQ(result, "False");
}

TEST(ScriptEventsInCatalog, ScriptAndLanguageComeFromTheSettingsAndLogToTheServer) {
  testing::TempFolder folder;
  TVTXDBAbstractionLayer db(testing::TestEnvironment(testing::NewCatalog(folder)));
  db.SetScriptCode("function OnStart(a) { SScript.Log(1, 'start ' + a); return a; }");
  db.SetScriptLanguage("JScript");
  const std::function<void(IServerSettings&, ICatalogLog&, const std::string&,
                           const std::vector<std::string>&)>
      hook = RunServerScriptEvent;
  hook(db, db, "OnStart", {"1"});
  // Skipped without an entry, so the table holds the three rows of OnStart alone.
  hook(db, db, "BeforeBackup", {"a", "b", "c"});  // not in the script

  auto rows =
      db.Database().Connection().Prepare("SELECT NAME, LVL, LOGTYPE, TEXT FROM LOG ORDER BY rowid");
  std::vector<std::string> logged;
  while (rows.Step()) {
    logged.push_back(rows.Text(0) + "|" + std::to_string(rows.Integer(1)) + "|" +
                     std::to_string(rows.Integer(2)) + "|" + rows.Text(3));
  }
  const std::vector<std::string> expected = {
      R"(*SERWER*|2000|2000|Wykonywanie polecenia: OnStart("1"))",
      "*SERWER*|3000|2100|start 1",
      "*SERWER*|2000|2000|Polecenie wykonane",
  };
  EXPECT_EQ(logged, expected);

  db.SetScriptLanguage("VBScript");
  std::string result = "x";
  EXPECT_EQ(RunScriptEvent(db, db, "OnStart", {"0"}, &result), ScriptEventOutcome::kFailed);
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace vtx
