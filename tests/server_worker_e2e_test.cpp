// The real VTXServer and the real VTXWorker, each with a temporary home, talking on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/commands.h"
#include "platform/ini_file.h"
#include "tests/server_test_support.h"

namespace vtx {
namespace {

using testing::FileText;

using namespace std::chrono_literals;
using testing::ProgramProcess;
using testing::ServerHome;
using testing::WaitFor;

// Runs the server and the worker against each other and follows one station through registration,
// a server crash, and a stop and restart of the worker. The server's catalog holds the station's
// settings and commands, the worker's ini receives them, and the test watches the log, that ini
// and a file written by a command. The worker must keep running through the server's crash,
// because its reconnection is part of what is tested.
constexpr char kStation[] = "STACJA-RAZEM";

class ServerWithWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& program : {testing::kServerProgram, testing::kWorkerProgram})
      ASSERT_EQ(access(program.c_str(), X_OK), 0) << program << " is missing: build it first";
    IniFile ini(worker_home_ / "VTXWorker.ini");
    ini.WriteString("CONNECTION", "HOST", "127.0.0.1");
    // The station is added with time sync on, so the worker does receive the time; this setting
    // keeps it from changing the machine's clock.
    ini.WriteInteger("CONNECTION", "SETCLOCK", 0);
    ini.WriteInteger("CONNECTION", "PORT", server_home_.Port());
    ini.WriteString("CONNECTION", "VIRTUALNAME", kStation);
    ini.WriteInteger("CONNECTION", "RECONNECTINTERVAL", 200);
  }

  std::unique_ptr<ProgramProcess> StartWorker() {
    auto worker = std::make_unique<ProgramProcess>(
        testing::kWorkerProgram, std::vector<std::string>{},
        std::vector<std::string>{"VTX_WORKER_HOME=" + worker_home_.Path()},
        worker_home_ / "worker.out");
    EXPECT_TRUE(worker->Started());
    return worker;
  }

  ServerHome server_home_;
  testing::TempFolder worker_home_;
};

TEST_F(ServerWithWorker, TheWorkerRegistersTakesItsCommandsAndComesBackAfterACrash) {
  const std::string started = worker_home_ / "onstart.txt";
  // The list is enciphered once and kept, so the same string goes into the station's row and is
  // later compared with what the worker saved.
  const std::string commands = EncryptCommandList(
      CommandListText({"ONSTART TRUE CMD \"/C echo started >> " + started + "\""}));
  server_home_.AddStation(kStation, true, commands);
  server_home_.SetStationValue(kStation, "RECONNECTINTERVAL", 200);
  auto server = server_home_.Start();
  auto worker = StartWorker();

  EXPECT_TRUE(server_home_.WaitForLog(kStation, "Nawiązano połączenie."))
      << server->Output() << worker->Output();
  EXPECT_TRUE(server_home_.WaitForLog(kStation, "Synchronizacja czasu."));
  // The station's commands came in the settings block and the worker keeps them.
  IniFile worker_ini(worker_home_ / "VTXWorker.ini");
  // Another process writes the ini, so the value is read again on each try until it matches.
  EXPECT_TRUE(WaitFor([&] {
    return worker_ini.ReadString("COMMANDS", "COMMANDBIN", "") == commands;
  })) << worker->Output();

  EXPECT_EQ(server->Stop(SIGKILL), 128 + SIGKILL);
  server = server_home_.Start();
  // The catalog survives the crash together with its first connection row, so a reconnection shows
  // only as a second one.
  EXPECT_TRUE(server_home_.WaitForLog(kStation, "Nawiązano połączenie.", 2))
      << server->Output() << worker->Output();

  EXPECT_EQ(worker->Stop(), 0);
  EXPECT_TRUE(server_home_.WaitForLog(kStation, "Rozłączenie."));
  // At its next start the worker runs the station's start commands and reports them.
  worker = StartWorker();
  // The command appends with >>, so a second run by this point would give two lines and no match.
  EXPECT_TRUE(WaitFor([&] { return FileText(started) == "started\n"; })) << worker->Output();
  EXPECT_TRUE(WaitFor([&] {
    // rfind with position 0 tests for a prefix; the rest of the text is left open.
    for (const auto& row : server_home_.Log())
      if (row.name == kStation && row.text.rfind("Wykonano polecenie", 0) == 0) return true;
    return false;
  })) << worker->Output();
  EXPECT_EQ(worker->Stop(), 0);
  EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace vtx
