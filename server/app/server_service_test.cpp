/*
 * Exercises the service commands end to end without touching the machine's own systemd. The
 * fixture gives RunServiceCommand a manager over two temporary folders and a command runner that
 * only records its arguments. The tests then compare the exit code and texts meant for the user,
 * the unit file left in the folder, and the recorded calls.
 */
#include "server/app/server_service.h"

#include <gtest/gtest.h>

#include "platform/folder_test_support.h"
#include "server/app/server_setup.h"

namespace vtx {
namespace {

using testing::FileText;

class ServiceCommandTest : public ::testing::Test {
 protected:
  // The manager takes systemd as running when this folder exists; the last test removes it to
  // provoke the failure.
  ServiceCommandTest() { fs::CreateFolder(run_ / "systemd"); }

  systemd::ServiceManager Manager() {
    return systemd::ServiceManager(units_.Path(), run_ / "systemd",
                                   [this](const std::vector<std::string>& arguments, std::string&) {
                                     calls_.push_back(arguments);
                                     // Zero stands for success, so the commands that reach the
                                     // runner go through here.
                                     return 0;
                                   });
  }
  // Builds a new manager for each run, while the folders and calls_ belong to the fixture. A later
  // command therefore finds the unit that an earlier one installed.
  ServiceCommandResult Run(ServerSwitches switches, bool local = true) {
    auto manager = Manager();
    // Both paths hold a space, so the unit is right only if it quotes them.
    return RunServiceCommand(switches, manager, "/opt/vtx bin/VTXServer", "/srv/vtx home",
                             [local](const std::string&) { return local; });
  }

  testing::TempFolder units_;
  testing::TempFolder run_;
  std::vector<std::vector<std::string>> calls_;
};

TEST_F(ServiceCommandTest, InstallWritesTheUnitAndEnablesIt) {
  auto result = Run({.install = true});
  EXPECT_TRUE(result.done);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.title, "VTXServer - Instalacja");
  EXPECT_EQ(result.text, "Usługa Morva Backup System - Server została zainstalowana poprawnie.");
  std::string unit = FileText(units_ / "vtxserver.service");
  EXPECT_NE(unit.find("Description=Morva Backup System - Server\n"), std::string::npos);
  EXPECT_NE(unit.find("# Moduł sterowania systemu archiwizacji danych\n"), std::string::npos);
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"/opt/vtx bin/VTXServer\" -SERVICE\n"), std::string::npos);
  EXPECT_NE(unit.find("Environment=\"VTX_SERVER_HOME=/srv/vtx home\"\n"), std::string::npos);
  EXPECT_NE(unit.find("TimeoutStopSec=600\n"), std::string::npos);
  // Stops the test here when a call is lacking, since the next line reads index 1.
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1], (std::vector<std::string>{"enable", "vtxserver.service"}));
}

TEST_F(ServiceCommandTest, InstallOnlyFromALocalDiskUnlessForced) {
  auto refused = Run({.install = true}, false);
  EXPECT_EQ(refused.exit_code, 255);
  EXPECT_EQ(refused.text, "Usługę można instalować wyłącznie na lokalnym dysku.");
  // A refusal must come before anything is written, so no unit may be left.
  EXPECT_FALSE(fs::Status(units_ / "vtxserver.service"));
  auto forced = Run({.install = true, .force = true}, false);
  EXPECT_EQ(forced.exit_code, 0);
  EXPECT_TRUE(fs::Status(units_ / "vtxserver.service"));
}

TEST_F(ServiceCommandTest, UninstallStartAndStop) {
  Run({.install = true});
  // Forgets the calls of the installation, so that index 0 below is the start and index 1 the
  // stop.
  calls_.clear();
  EXPECT_EQ(Run({.start = true}).exit_code, 0);
  EXPECT_EQ(Run({.stop = true}).exit_code, 0);
  auto removed = Run({.uninstall = true});
  EXPECT_EQ(removed.title, "VTXServer - Deinstalacja");
  EXPECT_EQ(removed.text, "Usługa Morva Backup System - Server została odinstalowana.");
  EXPECT_FALSE(fs::Status(units_ / "vtxserver.service"));
  ASSERT_GE(calls_.size(), 3u);
  EXPECT_EQ(calls_[0], (std::vector<std::string>{"start", "vtxserver.service"}));
  EXPECT_EQ(calls_[1], (std::vector<std::string>{"stop", "vtxserver.service"}));
  EXPECT_FALSE(Run({}).done);
}

TEST_F(ServiceCommandTest, WithoutSystemdTheCommandsFailClearly) {
  fs::RemoveFolder(run_ / "systemd");
  auto result = Run({.start = true});
  EXPECT_EQ(result.exit_code, 255);
  EXPECT_NE(result.text.find("systemd nie działa"), std::string::npos) << result.text;
}

}  // namespace
}  // namespace vtx
