/*
 * Checks the pieces that are put together around the server: command-line words, INI settings, the
 * systemd service commands, the run marker and the main thread's queue. Files live in temporary
 * folders, and the service tests give the manager a runner that records each command instead of
 * running it, so the machine's own services stay untouched. The queue tests use real threads, with
 * the test's own thread as the main one.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/errors.h"
#include "platform/folder_test_support.h"
#include "server/app/main_thread_queue.h"
#include "server/app/run_marker.h"
#include "server/app/server_service.h"
#include "server/app/server_setup.h"

namespace vtx {
namespace {

// An absent file gives empty text too, since the stream then has nothing to copy.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ServerSwitches, EveryWordOfTheCommandLine) {
  auto parse = [](std::vector<std::string> words) {
    return ParseServerSwitches(systemd::CommandSwitches(std::move(words)));
  };
  // A dash, a slash or no prefix, in upper or lower case, must all be taken.
  TServerSwitches all = parse({"-INSTALL", "/uninstall", "Silent", "-force", "/START", "stop",
                               "-service", "NEWVER", "/RepairDB", "-compactdb"});
  EXPECT_TRUE(all.install && all.uninstall && all.silent && all.force && all.start && all.stop &&
              all.service && all.new_version && all.repair_db && all.compact_db);
  EXPECT_FALSE(all.ApplicationMode());
  // Only whole words count: a second dash, a leading "x" and a part of "RepairDB" leave their
  // switches off.
  TServerSwitches none = parse({"--install", "xSERVICE", "REPAIR"});
  EXPECT_FALSE(none.install || none.service || none.repair_db);
  EXPECT_TRUE(none.ApplicationMode());
}

TEST(ServerIni, ListenSettingsWithTheirDefaults) {
  testing::TempFolder home;
  TServerIni ini(home.Path());
  EXPECT_EQ(ini.ListenAddress(), "");
  EXPECT_EQ(ini.ListenPort(), 4531);
  // The file appears after the object was made, so the values must be read at each call; section
  // and key names match in other case as well.
  std::ofstream(home / "VTXServer.ini") << "[SERVER]\nlistenaddress = 127.0.0.1\nPORT=4600\n";
  EXPECT_EQ(ini.ListenAddress(), "127.0.0.1");
  EXPECT_EQ(ini.ListenPort(), 4600);
  // 70000 is above 65535, the highest port, and 3 is too small for a packet size, so both give way
  // to the defaults, 4531 and 64 MiB.
  std::ofstream(home / "VTXServer.ini") << "[Server]\nPort=70000\nMaxPacketSize=3\n";
  EXPECT_EQ(ini.ListenPort(), 4531);
  EXPECT_EQ(ini.MaxPacketSize(), 64 * 1024 * 1024);
}

class ServiceCommandTest : public ::testing::Test {
 protected:
  // The manager takes this folder as the sign that systemd runs; the test without systemd removes
  // it.
  ServiceCommandTest() { fs::CreateFolder(run_ / "systemd"); }

  systemd::ServiceManager Manager() {
    return systemd::ServiceManager(units_.Path(), run_ / "systemd",
                                   [this](const std::vector<std::string>& arguments, std::string&) {
                                     // Returning 0 makes each recorded command a success.
                                     calls_.push_back(arguments);
                                     return 0;
                                   });
  }
  TServiceCommandResult Run(TServerSwitches switches, bool local = true) {
    auto manager = Manager();
    // Both paths hold a space, so that missing quotes in the unit would show.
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
  // Without the quotes systemd would split the path at its space and look for a program
  // "/opt/vtx".
  EXPECT_NE(unit.find("ExecStart=\"/opt/vtx bin/VTXServer\" -SERVICE\n"), std::string::npos);
  EXPECT_NE(unit.find("Environment=\"VTX_SERVER_HOME=/srv/vtx home\"\n"), std::string::npos);
  EXPECT_NE(unit.find("TimeoutStopSec=600\n"), std::string::npos);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1], (std::vector<std::string>{"enable", "vtxserver.service"}));
}

TEST_F(ServiceCommandTest, InstallOnlyFromALocalDiskUnlessForced) {
  auto refused = Run({.install = true}, false);
  EXPECT_EQ(refused.exit_code, 255);
  EXPECT_EQ(refused.text, "Usługę można instalować wyłącznie na lokalnym dysku.");
  // A refused installation must leave no unit behind.
  EXPECT_FALSE(fs::Status(units_ / "vtxserver.service"));
  auto forced = Run({.install = true, .force = true}, false);
  EXPECT_EQ(forced.exit_code, 0);
  EXPECT_TRUE(fs::Status(units_ / "vtxserver.service"));
}

TEST_F(ServiceCommandTest, UninstallStartAndStop) {
  Run({.install = true});
  // Drops the commands of the installation, so that index 0 below is the start.
  calls_.clear();
  EXPECT_EQ(Run({.start = true}).exit_code, 0);
  EXPECT_EQ(Run({.stop = true}).exit_code, 0);
  auto removed = Run({.uninstall = true});
  EXPECT_EQ(removed.title, "VTXServer - Deinstalacja");
  EXPECT_EQ(removed.text, "Usługa Morva Backup System - Server została odinstalowana.");
  EXPECT_FALSE(fs::Status(units_ / "vtxserver.service"));
  // At least three, which leaves room for uninstalling to use more than one command.
  ASSERT_GE(calls_.size(), 3u);
  EXPECT_EQ(calls_[0], (std::vector<std::string>{"start", "vtxserver.service"}));
  EXPECT_EQ(calls_[1], (std::vector<std::string>{"stop", "vtxserver.service"}));
  // With no switch given there is no command to carry out, which `done` tells.
  EXPECT_FALSE(Run({}).done);
}

TEST_F(ServiceCommandTest, WithoutSystemdTheCommandsFailClearly) {
  fs::RemoveFolder(run_ / "systemd");
  auto result = Run({.start = true});
  EXPECT_EQ(result.exit_code, 255);
  EXPECT_NE(result.text.find("systemd nie działa"), std::string::npos) << result.text;
}

TEST(RunMarker, TellsAnUncleanEndAndGoesAtANormalOne) {
  testing::TempFolder home;
  {
    TRunMarker first(home.Path());
    EXPECT_TRUE(first.PreviousRunClean());
    EXPECT_TRUE(fs::Status(home / "VTXServer.run"));
  }
  EXPECT_FALSE(fs::Status(home / "VTXServer.run"));
  // Leaves what a killed process would: a marker that no destructor removed.
  std::ofstream(home / "VTXServer.run") << "left by a crash";
  TRunMarker after_crash(home.Path());
  EXPECT_FALSE(after_crash.PreviousRunClean());
  EXPECT_EQ(FileText(home / "VTXServer.run"), "");  // made anew
}

TEST(MainThreadQueue, CallsRunOnTheMainThreadAndTheirFailuresComeBack) {
  std::atomic<int> wakes{0};
  TMainThreadQueue queue([&] { ++wakes; });
  std::thread::id ran_on;
  auto main_id = std::this_thread::get_id();
  auto caller = std::async(std::launch::async, [&] {
    return queue.Synchronize([&] { ran_on = std::this_thread::get_id(); });
  });
  auto failing = std::async(std::launch::async, [&] {
    try {
      queue.Synchronize([] { throw EVTXBase("nie wyszło"); });
    } catch (const EVTXBase& e) {
      return std::string(e.what());
    }
    return std::string();
  });
  // Both callers stay blocked until this thread runs their calls; the 5 ms wait keeps the loop
  // from spinning.
  while (caller.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready ||
         failing.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    queue.RunPending();
  EXPECT_TRUE(caller.get());
  EXPECT_EQ(ran_on, main_id);
  EXPECT_EQ(failing.get(), "nie wyszło");
  EXPECT_GE(wakes.load(), 2);
}

TEST(MainThreadQueue, AfterCloseCallsAreRefusedAndWaitersReleased) {
  TMainThreadQueue queue({});
  std::atomic<bool> waiting{false};
  auto caller = std::async(std::launch::async, [&] {
    waiting = true;
    return queue.Synchronize([] {});
  });
  while (!waiting) std::this_thread::yield();
  // Gives the caller time to queue its call; should it come later than Close, it is refused, and
  // the result is false either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue.Close();
  EXPECT_FALSE(caller.get());
  bool ran = false;
  EXPECT_FALSE(queue.Synchronize([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vtx
