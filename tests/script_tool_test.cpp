// The shipped script templates against the event table, and "vtxtool script run" as an
// administrator uses it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/folder_test_support.h"
#include "platform/process.h"
#include "server/tasks/script_events.h"
#include "server/tasks/script_test_support.h"

namespace vtx {
namespace {

using testing::FileText;

// The shipped templates are checked in the test process and the tool is checked from outside. The
// first two tests load ServerJScript.set and require a working function for each entry of
// kScriptEvents, then evaluate the calls listed in ServerRunProc.set against it. The others write
// a short script to a temporary folder, run "vtxtool script run" on it through the shell and
// examine the exit code and the merged output.
std::string TemplatePath(const std::string& name) {
  return std::string(VTX_SOURCE_DIR) + "/server/scripts/" + name;
}

TEST(ScriptTemplates, EveryEventHasItsFunctionWithItsArguments) {
  const std::string script = FileText(TemplatePath("ServerJScript.set"));
  ASSERT_FALSE(script.empty());
  for (const auto& event : kScriptEvents) {
    // Builds the exact text to look for: an event N with arguments a and b gives "function N(a, b)
    // {". Different spacing or argument names in the template fail the test even where the script
    // would run.
    std::string header = "function " + std::string(event.name) + "(";
    for (size_t i = 0; i < event.argument_count; ++i) {
      header += (i ? ", " : "") + std::string(event.arguments[i]);
    }
    header += ") {";
    EXPECT_NE(script.find(header), std::string::npos) << header;

    testing::FakeScriptLog log;
    // The text "1" fills each argument, so the functions are tried with the right number of values
    // but not with realistic ones.
    const std::vector<std::string> args(event.argument_count, "1");
    EXPECT_EQ(RunScriptEvent({script, "JScript"}, log, event.name, args, nullptr),
              ScriptEventOutcome::kDone)
        << event.name;
  }
}

TEST(ScriptTemplates, EveryOfferedProcedureRunsAgainstTheTemplate) {
  testing::FakeScriptLog log;
  // Declared before the host that is given a reference to it, so it is destroyed after the host.
  TSScript sscript(log);
  TFSScriptControl host;
  host.AddNamedObject("SScript", sscript);
  host.SetScriptText(FileText(TemplatePath("ServerJScript.set")));
  std::istringstream lines(FileText(TemplatePath("ServerRunProc.set")));
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    ++count;
    // The lines share one host, so whatever one call leaves in the script's globals is there for
    // the next.
    EXPECT_NO_THROW(host.Evaluate(line)) << line;
  }
  // A new event therefore needs its line in ServerRunProc.set as well as its function in the
  // template.
  EXPECT_EQ(count, static_cast<int>(kScriptEvents.size()));
}

struct ToolResult {
  int status = -1;
  std::string output;
};

ToolResult Tool(const std::string& arguments) {
  // The arguments go to the shell unchanged, so callers quote whatever may hold special
  // characters.
  const std::string command =
      ShellQuote(std::string(VTX_BIN_DIR) + "/vtxtool") + " script run " + arguments + " 2>&1";
  ToolResult r;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) r.output.append(buffer, n);
  // Called only after reading to the end: closing the pipe earlier could stop the tool with
  // SIGPIPE. A run ended by a signal leaves -1.
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class ScriptTool : public ::testing::Test {
 protected:
  std::string Script(const std::string& text) {
    const std::string path = folder_ / "skrypt.js";
    std::ofstream(path, std::ios::binary) << text;
    // Returns the path already quoted for the command line. A second call in one test would
    // overwrite the same file.
    return ShellQuote(path);
  }

  testing::TempFolder folder_;
};

TEST_F(ScriptTool, RunsOneEventAndShowsTheLog) {
  const std::string file = Script(
      "function BeforeBackup(Comp, Task, File) {\n"
      "  SScript.Log(1, File);\n  return Comp + '/' + Task;\n}\n");
  // Backslashes, quotes and a line break have to pass through the shell, the call text and the
  // script, and come out of the log unchanged.
  const std::string path = "C:\\kopie\\\"x\"\nnowa linia";
  const ToolResult r = Tool(file + " BeforeBackup STACJA Zadanie " + ShellQuote(path));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "[2000] Wykonywanie polecenia: " +
                          ScriptCallText("BeforeBackup", {"STACJA", "Zadanie", path}) +
                          "\n[3000] " + path +
                          "\n[2000] Polecenie wykonane\nWynik: STACJA/Zadanie\n");
}

TEST_F(ScriptTool, AFailedScriptEndsWithAnErrorCode) {
  // The script sleeps for 5000 but the limit is 200, so the limit has to end the run.
  const ToolResult r =
      Tool(Script("function OnStart(a) {\n  SScript.Sleep(5000);\n}\n") + " OnStart 1 --limit 200");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("[5000] Skrypt: Błąd systemu. Kod: 258."), std::string::npos) << r.output;
}

TEST_F(ScriptTool, AScriptWithoutTheEventRunsNothing) {
  const ToolResult r = Tool(Script("function OnStart(a) {}\n") + " OnStop 1");
  // The code 3 sets a missing function apart from a failed run, which gives 1.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output.find("[2000]"), std::string::npos) << r.output;
}

TEST_F(ScriptTool, RefusesWhatIsNotAFunctionName) {
  // Quoting keeps the semicolon from ending the shell command. OnStart exists in the script, so
  // the refusal is due to the form of the name.
  const ToolResult r = Tool(Script("function OnStart(a) {}\n") + " " + ShellQuote("OnStart(1);x"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("niepoprawna nazwa zdarzenia"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace vtx
