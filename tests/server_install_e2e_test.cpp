// The service commands of the VTXServer program: against a unit folder of the test and a
// systemctl that records its calls; and, where systemd really runs and the test is asked for,
// both services installed, started, talking, stopped and removed.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/ini_file.h"
#include "platform/systemd_unit.h"
#include "tests/server_test_support.h"

namespace vtx {
namespace {

using testing::FileText;

using ::testing::HasSubstr;
using testing::ProgramProcess;

// Runs the service commands as separate processes and checks their exit codes, their messages, the
// unit file and the systemctl calls. The fixture's tests work inside a temporary folder, where
// Run() collects the result of one command at a time. The last test uses the machine's own systemd
// and skips itself unless its conditions hold. It installs both programs, points the worker at the
// server, starts the server before the worker, and stops and removes them in the opposite order.
class ServerInstall : public testing::ServiceInstallTest {
 protected:
  // Runs VTXServer with the arguments; answers its exit code and its output.
  std::pair<int, std::string> Run(std::vector<std::string> arguments, bool systemd_running = true) {
    // The counter gives run-1.log, run-2.log and so on, so the returned text belongs to this
    // command alone.
    std::string log = folder_ / ("run-" + std::to_string(++runs_) + ".log");
    int code = RunInstaller(testing::kServerProgram, "VTX_SERVER_HOME", std::move(arguments), log,
                            systemd_running)
                   .value_or(-1);
    return {code, FileText(log)};
  }

  int runs_ = 0;
};

TEST_F(ServerInstall, InstallAndUninstallWriteAndRemoveTheUnit) {
  // The commands in this test are spelled with a dash, a slash or no prefix, and in both cases;
  // the program must accept each form.
  auto [installed, said] = Run({"-INSTALL", "/FORCE"});
  ASSERT_EQ(installed, 0) << said;
  // The whole output is compared, so an additional line would fail the test too.
  EXPECT_EQ(said,
            "VTXServer - Instalacja: Usługa Morva Backup System - Server została zainstalowana "
            "poprawnie.\n");
  std::string unit = FileText(folder_ / "units/vtxserver.service");
  EXPECT_THAT(unit, HasSubstr("ExecStart=\"" + testing::kServerProgram + "\" -SERVICE\n"));
  // A service started by systemd does not inherit the installer's environment, so the unit itself
  // has to carry the home.
  EXPECT_THAT(unit, HasSubstr("Environment=\"VTX_SERVER_HOME=" + (folder_ / "home") + "\"\n"));
  EXPECT_THAT(unit, HasSubstr("TimeoutStopSec=600\n"));
  // An exact match: installing reloads systemd before enabling the unit, and does not start it.
  EXPECT_EQ(FileText(folder_ / "systemctl.calls"), "daemon-reload\nenable vtxserver.service\n");

  auto [started, start_said] = Run({"start"});
  EXPECT_EQ(started, 0) << start_said;
  auto [stopped, stop_said] = Run({"/stop"});
  EXPECT_EQ(stopped, 0) << stop_said;
  auto [removed, remove_said] = Run({"uninstall", "SILENT"});
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(remove_said, "");  // silent
  EXPECT_FALSE(fs::Status(folder_ / "units/vtxserver.service"));
  // The record grows over the runs and the match is one unbroken piece: start, stop, then the
  // uninstall's disable and reload. Any call in between would break it.
  EXPECT_THAT(FileText(folder_ / "systemctl.calls"),
              HasSubstr("start vtxserver.service\nstop vtxserver.service\n"
                        "disable vtxserver.service\ndaemon-reload\n"));
}

TEST_F(ServerInstall, WithoutSystemdTheCommandsFailClearly) {
  for (const char* action : {"INSTALL", "UNINSTALL", "START", "STOP"}) {
    auto [code, said] = Run({action, "FORCE"}, false);
    // This is the program's own exit code; Run() answers -1 when it gets none.
    EXPECT_EQ(code, 255) << action;
    EXPECT_THAT(said, HasSubstr("Nie można uzyskać dostępu do menadżera usług. Powód: systemd nie "
                                "działa"))
        << action;
  }
  // No record file means that the commands gave up before calling systemctl at all.
  EXPECT_FALSE(fs::Status(folder_ / "systemctl.calls"));
}

// Installs and runs both real services. It changes the machine's units, so it runs only where
// asked to (VTX_SYSTEMD_TESTS=1), as root, under a running systemd, and where no unit of
// ours is installed yet.
TEST(ServicesUnderSystemd, BothServicesInstallStartTalkAndStop) {
  const char* asked = std::getenv("VTX_SYSTEMD_TESTS");
  systemd::ServiceManager manager;
  // The null test comes first, because a std::string must not be built from a null pointer.
  if (!asked || std::string(asked) != "1" || geteuid() != 0 || !manager.SystemdRunning())
    GTEST_SKIP() << "needs VTX_SYSTEMD_TESTS=1, root and a running systemd";
  // The test writes units under these names and removes them at the end, which would destroy an
  // existing installation.
  if (fs::Status(manager.UnitPath("vtxserver.service")) ||
      fs::Status(manager.UnitPath("vtxworker.service")))
    GTEST_SKIP() << "units of the system are installed on this machine already";

  testing::ServerHome server_home;
  testing::TempFolder worker_home;
  server_home.AddStation("SYSTEMD-PC", false);
  // `variable` is a NAME=value entry that points the program at its temporary home. A program that
  // does not end within a minute gives -1, which no expectation accepts.
  auto run = [](const std::string& program, std::vector<std::string> arguments,
                const std::string& variable, const std::string& log) {
    ProgramProcess process(program, arguments, {variable}, log);
    return process.WaitExit(60000).value_or(-1);
  };
  const std::string server_env = "VTX_SERVER_HOME=" + server_home.Path();
  const std::string worker_env = "VTX_WORKER_HOME=" + worker_home.Path();
  const std::string log = worker_home / "commands.log";
  ASSERT_EQ(run(testing::kServerProgram, {"INSTALL", "FORCE", "SILENT"}, server_env, log), 0)
      << FileText(log);
  ASSERT_EQ(run(testing::kWorkerProgram, {"INSTALL", "HOSTNAME:127.0.0.1", "FORCE", "SILENT"},
                worker_env, log),
            0)
      << FileText(log);
  // The port and the station name are written after INSTALL and before START, so the worker's
  // first connection already goes to the test server under the name that has a row.
  IniFile worker_ini(worker_home / "VTXWorker.ini");
  worker_ini.WriteInteger("CONNECTION", "PORT", server_home.Port());
  worker_ini.WriteString("CONNECTION", "VIRTUALNAME", "SYSTEMD-PC");

  EXPECT_EQ(run(testing::kServerProgram, {"START"}, server_env, log), 0) << FileText(log);
  EXPECT_EQ(run(testing::kWorkerProgram, {"START"}, worker_env, log), 0) << FileText(log);
  // This row needs both services: the worker must have found its settings and the server must be
  // using the test's catalog.
  EXPECT_TRUE(server_home.WaitForLog("SYSTEMD-PC", "Nawiązano połączenie."));
  EXPECT_TRUE(server_home.WaitForLog("*SERWER*", "Uruchomienie programu w trybie usługi"));

  // The worker stops while the server still runs, so the disconnection row comes from its leaving
  // and not from the server's stop.
  EXPECT_EQ(run(testing::kWorkerProgram, {"STOP"}, worker_env, log), 0) << FileText(log);
  EXPECT_TRUE(server_home.WaitForLog("SYSTEMD-PC", "Rozłączenie."));
  EXPECT_EQ(run(testing::kServerProgram, {"STOP"}, server_env, log), 0) << FileText(log);
  EXPECT_TRUE(server_home.WaitForLog("*SERWER*", "Zamknięcie programu."));
  EXPECT_EQ(run(testing::kWorkerProgram, {"UNINSTALL", "SILENT"}, worker_env, log), 0);
  EXPECT_EQ(run(testing::kServerProgram, {"UNINSTALL", "SILENT"}, server_env, log), 0);
  EXPECT_FALSE(fs::Status(manager.UnitPath("vtxserver.service")));
}

}  // namespace
}  // namespace vtx
