/*
 * Registers the SScript object with a script host and runs short scripts against it: log writes,
 * sleeping, the time limit, external commands and the tape call. Each test puts its statements
 * into a function f, has the host evaluate it, and compares the returned text, or the text of the
 * exception it ends with, with an exact expectation. A fake log collects what the scripts write,
 * so a test can also see which thread wrote it.
 */
#include "server/tasks/sscript.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/errors.h"
#include "server/tasks/script_test_support.h"

namespace vtx {
namespace {

using Entry = testing::FakeScriptLog::Entry;

class SScriptObject : public ::testing::Test {
 protected:
  SScriptObject() : sscript_(log_) {
    host_.AddNamedObject("SScript", sscript_);
    host_.SetTimeout(30000);
  }

  std::string Run(const std::string& body) {
    host_.SetScriptText("function f() {\n" + body + "\n}\n");
    return host_.Evaluate("f()");
  }

  // The text of the failure of a script that must fail.
  std::string Failure(const std::string& body) {
    try {
      Run(body);
    } catch (const std::exception& e) {
      return e.what();
    }
    // A script that ends normally is recorded as a failure here, but the test goes on with an
    // empty text.
    ADD_FAILURE() << body;
    return {};
  }

  // The log comes first because the object is built on it; destruction runs in reverse, so the
  // host goes before both.
  testing::FakeScriptLog log_;
  TSScript sscript_;
  TFSScriptControl host_;
};

TEST_F(SScriptObject, LogAndEchoWriteTheServerLogOnTheCallersThread) {
  Run("SScript.Log(1, 'ostrzeżenie'); SScript.Log(2, 'błąd'); SScript.Log(0, 'info');"
      "SScript.Log(7, 'inne'); SScript.Echo('echo'); SScript.Echo();");
  const std::vector<Entry> expected = {
      {3000, 2100, "ostrzeżenie", {}}, {5000, 2100, "błąd", {}}, {2000, 2100, "info", {}},
      {2000, 2100, "inne", {}},        {2000, 2100, "echo", {}}, {2000, 2100, "", {}},
  };
  EXPECT_EQ(log_.entries, expected);
  for (const auto& e : log_.entries) EXPECT_EQ(e.thread, std::this_thread::get_id());
}

TEST_F(SScriptObject, SleepEndsAtTheTimeLimit) {
  host_.SetTimeout(300);
  EXPECT_EQ(Failure("SScript.Sleep(70000);"),
            "Błąd systemu. Kod: 258. Upłynął limit czasu operacji oczekiwania.");
}

TEST_F(SScriptObject, SleepEndsOnAStopRequest) {
  host_.SetTimeout(-1);
  int polls = 0;
  host_.SetPollCallback([&] {
    // Throwing on the second poll proves that the wait keeps polling instead of asking just once
    // at its start.
    if (++polls == 2) throw EVTXExceptionBreak();
  });
  EXPECT_EQ(Failure("SScript.Sleep(70000); SScript.Log(0, 'po');"), "Anulowano.");
  EXPECT_TRUE(log_.entries.empty());
}

TEST_F(SScriptObject, SleepWaitsWithinTheLimit) {
  EXPECT_EQ(Run("SScript.Sleep(60); return 'wstał';"), "wstał");
}

TEST_F(SScriptObject, TimeoutPropertyIsTheLimitOfTheRunInProgress) {
  EXPECT_EQ(Run("return SScript.Timeout;"), "30000");
  // The new limit must act on the run already in progress, since the endless loop never returns by
  // itself.
  EXPECT_EQ(Failure("SScript.Timeout = 150; for (;;) {}"),
            "Błąd systemu. Kod: 258. Upłynął limit czasu operacji oczekiwania.");
  EXPECT_EQ(host_.Timeout(), 150);
}

// The pipe holds far less than the command writes: it must be read while the command runs.
TEST_F(SScriptObject, RunOfACommandPrintingAMegabyteReturnsItsOutput) {
  // The backslashes pass through two string literals: four here are two in the script and one in
  // the shell, so tr receives \0.
  const std::string out =
      Run("var code = SScript.Run(\"head -c 1048576 /dev/zero | tr '\\\\0' 'a'\", 0, true);\n"
          "return code + ':' + SScript.StdOut;");
  ASSERT_EQ(out.substr(0, 2), "0:");
  // The captured output keeps its first 65535 bytes.
  EXPECT_EQ(out.substr(2), std::string(65535, 'a'));
}

struct RunCase {
  std::string command;
  std::string outcome;  // "code:StdOut" or the failure's text
};

TEST_F(SScriptObject, RunFailsOnlyForAnErrorCodeWithOutput) {
  const RunCase cases[] = {
      {"echo dobrze", "0:dobrze\n"},
      {"exit 3", "3:"},
      {"echo -n $((200 + 59)); exit 0", "0:259"},
      {"echo źle; exit 4", "[Błąd wykonania] źle\n (0x80020009). Wiersz: 4. Kolumna: 0"},
      {"echo na stderr >&2; exit 1",
       "[Błąd wykonania] na stderr\n (0x80020009). Wiersz: 4. Kolumna: 0"},
  };
  for (const auto& c : cases) {
    std::string outcome;
    try {
      outcome = Run("var c = \"" + c.command + "\";\nvar code = SScript.Run(c, 0, true);\n" +
                    "return code + ':' + SScript.StdOut;");
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.command;
  }
}

TEST_F(SScriptObject, RunDoesNotOutliveTheScriptsLimit) {
  host_.SetTimeout(300);
  EXPECT_EQ(Failure("SScript.Run('sleep 3', 0, true);"),
            "Błąd systemu. Kod: 258. Upłynął limit czasu operacji oczekiwania.");
}

TEST_F(SScriptObject, StdOutIsClearedAfterASuccessfulRun) {
  // Inside the script StdOut is still readable, as the cases above show; it is empty once the
  // evaluation has ended.
  Run("SScript.Run('echo x', 0, true);");
  EXPECT_EQ(host_.StdOut(), "");
}

TEST_F(SScriptObject, TapeFormatSaysThereIsNoTapeDevice) {
  EXPECT_EQ(Failure("SScript.TapeFormat(true, 'Etykieta');"),
            "[Błąd wykonania] Nie można sformatować taśmy: brak dostępnego urządzenia "
            "taśmowego. (0x80020009). Wiersz: 3. Kolumna: 0");
}

}  // namespace
}  // namespace vtx
