// The real VTXWorker program (from the build's bin folder) against a stand-in server on
// 127.0.0.1.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "base/date_time.h"
#include "common/commands.h"
#include "common/packets/packet.h"
#include "common/packets/packet_kinds.h"
#include "common/packets/worker_settings.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"
#include "platform/ini_file.h"
#include "tests/program_test_support.h"
#include "worker/fake_server_test_support.h"

namespace vtx {
namespace {

using testing::FileText;

using ::testing::Contains;
using testing::FakeConnection;
using testing::FakeServer;
using ::testing::HasSubstr;
using testing::ProgramProcess;

// Runs the built worker as a separate process and judges it by the packets it sends, the ini file
// it keeps, its exit status and the effects of its commands. WorkerEndToEnd writes the ini file
// before anything starts, because the worker learns the server's port and its station name from
// there. A test then starts the process, takes its connection with AcceptRegistered, exchanges
// packets and stops it. WorkerInstall needs no server: it runs the installer actions in a
// temporary folder and reads the unit file and the recorded systemctl calls.
constexpr char kStation[] = "STACJA-E2E";

// Waits until the condition holds, at most `wait_ms`.
template <typename Condition>
bool Eventually(Condition condition, int wait_ms = 15000) {
  // The steady clock keeps a change of the system time from shortening or stretching the wait. The
  // condition is tested before the deadline, so it runs at least once and once more after the last
  // sleep.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string VersionText() {
  std::string version = VTX_VERSION_TEXT;
  return version;
}

class WorkerEndToEnd : public ::testing::Test {
 protected:
  // The order matters: the server must listen before its port can go into the ini file, and the
  // home folder must exist before the ini file is written in it.
  void SetUp() override {
    ASSERT_TRUE(server_.Listening());
    home_ = folder_ / "home";
    ASSERT_TRUE(fs::CreateFolder(home_));
    IniFile ini(Ini());
    ini.WriteString("CONNECTION", "HOST", "127.0.0.1");
    ini.WriteInteger("CONNECTION", "SETCLOCK", 0);
    ini.WriteInteger("CONNECTION", "PORT", server_.Port());
    ini.WriteString("CONNECTION", "VIRTUALNAME", kStation);
    // Kept short so that tests which drop the connection soon get the next one; a test that
    // measures the pause writes its own value before the start.
    ini.WriteInteger("CONNECTION", "RECONNECTINTERVAL", 200);
  }

  std::string Ini() const { return home_ + "/VTXWorker.ini"; }

  // Must run before StartWorker for ONSTART lines, as these are run when the worker starts. The
  // list is stored encrypted, in the same form as the settings packet carries it.
  void StoreCommands(const std::vector<std::string>& lines) {
    IniFile(Ini()).WriteString("COMMANDS", "COMMANDBIN",
                               EncryptCommandList(CommandListText(lines)));
  }

  // The home folder goes in through the environment, which ties the process to the ini file from
  // SetUp. The check is an EXPECT because ASSERT macros cannot be used in a function that returns
  // a value.
  std::unique_ptr<ProgramProcess> StartWorker(std::vector<std::string> arguments = {}) {
    auto worker = std::make_unique<ProgramProcess>(
        std::string(VTX_BIN_DIR) + "/VTXWorker", arguments,
        std::vector<std::string>{"VTX_WORKER_HOME=" + home_}, folder_ / "worker.log");
    EXPECT_TRUE(worker->Started());
    return worker;
  }

  // Accepts the worker's connection and checks that it registers first of all.
  FakeConnection AcceptRegistered() {
    auto connection = server_.Accept();
    EXPECT_TRUE(connection.has_value()) << "the worker did not connect";
    // A return value is needed even after a failure, so the caller gets a connection over an empty
    // socket. The failure is already recorded, and the test goes on to its own checks.
    if (!connection) return FakeConnection(Socket());
    auto first = connection->Receive();
    EXPECT_TRUE(first.has_value());
    // The EXPECT above does not stop the function, so the packet is read only if one came.
    if (first) {
      EXPECT_EQ(first->Kind(), qpiSETCONNECTION);
      Registration registration = ReadRegistration(*first);
      EXPECT_EQ(registration.station_name, kStation);
      EXPECT_EQ(registration.version, VersionText());
    }
    return std::move(*connection);
  }

  // Members are destroyed in reverse order, so the folder outlives the server. The worker process
  // is a local of the test body and is gone before either of them.
  testing::TempFolder folder_;
  std::string home_;
  FakeServer server_;
};

TEST_F(WorkerEndToEnd, RegistersAsksForTheTimeAndRunsTheStartCommands) {
  // Both commands append to this one file. Its text equals "started\n" only if the ONSTART line
  // ran once and the AFTERBACKUP line has not run.
  std::string started = folder_ / "started.txt";
  StoreCommands({"ONSTART TRUE CMD \"/C echo started >> " + started + "\"",
                 "AFTERBACKUP TRUE CMD \"/C echo wrong group >> " + started + "\""});
  auto worker = StartWorker();
  FakeConnection connection = AcceptRegistered();
  EXPECT_TRUE(connection.ReceiveKind(qpiTime).has_value()) << "no time request";
  EXPECT_TRUE(Eventually([&] { return FileText(started) == "started\n"; })) << worker->Output();
  auto report = connection.ReceiveKind(qpiMessage);
  // Other messages may arrive first, so they are skipped until one begins with the wanted words;
  // rfind with position 0 is a prefix test. An empty result ends the loop and fails the ASSERT
  // below.
  while (report && ReadWorkerMessage(*report).text.rfind("Wykonano polecenie", 0) != 0)
    report = connection.ReceiveKind(qpiMessage);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(ReadWorkerMessage(*report).level, 2000);
  EXPECT_THAT(ReadWorkerMessage(*report).text, HasSubstr("echo started"));
  // Without SERVICE the worker says it runs in emergency mode.
  EXPECT_THAT(connection.MessageTexts(),
              Contains(HasSubstr("VTX Worker działa w trybie awaryjnym.")));
  EXPECT_EQ(worker->Stop(), 0);
}

// Sends a full block, then one that is a byte short, and checks that the second is refused with a
// message and leaves the stored commands alone.
TEST_F(WorkerEndToEnd, AcceptsASettingsBlockOfTheRightSizeOnly) {
  auto worker = StartWorker();
  FakeConnection connection = AcceptRegistered();
  TWorkerSettings settings;
  settings.RESENDINTERVAL = 14000;
  settings.SENDBUFFERSIZE = 4096;
  settings.RECONNECTINTERVAL = 350;
  settings.COMMANDS = EncryptCommandList(CommandListText({"ONSTART TRUE CMD \"/C true\""}));
  TKtPacket block = BuildSettings(settings);
  // Pins the size of a valid block, which gives the short block below its meaning: 16427 is
  // exactly one byte less than 16428.
  ASSERT_EQ(block.Item(0)->size(), 16428u);
  connection.Send(block);
  IniFile ini(Ini());
  // The ini file is written by another process, so both keys are polled together until the two new
  // values can be seen.
  EXPECT_TRUE(Eventually([&] {
    return ini.ReadString("COMMANDS", "COMMANDBIN", "") == settings.COMMANDS &&
           ini.ReadInteger("CONNECTION", "RECONNECTINTERVAL", 0) == 350;
  })) << worker->Output();

  std::vector<uint8_t> short_block(16427, 0);
  connection.Send(BuildPacket(qpiSettings, {short_block}));
  std::optional<TKtPacket> refusal;
  // The loop body is empty because the condition does the work: it receives a message, stops if
  // none came, and goes on while the text has another beginning.
  while ((refusal = connection.ReceiveKind(qpiMessage)) &&
         ReadWorkerMessage(*refusal).text.rfind("Błąd obsługi pakietu", 0) != 0) {
  }
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(ReadWorkerMessage(*refusal).text,
            "Błąd obsługi pakietu qpiSettings. Powód: Nie można zaakceptować ustawień "
            "przekazanych przez serwer. Sprawdź zgodność wersji oprogramowania.");
  EXPECT_EQ(ReadWorkerMessage(*refusal).level, 5000);
  // The refused block was all zeros, so any part of it taken over would show here as a changed
  // command list.
  EXPECT_EQ(ini.ReadString("COMMANDS", "COMMANDBIN", ""), settings.COMMANDS);
  EXPECT_EQ(worker->Stop(), 0);
}

TEST_F(WorkerEndToEnd, RemoteCommandOutputComesBackFramed) {
  auto worker = StartWorker();
  FakeConnection connection = AcceptRegistered();
  connection.Send(
      BuildExecCommand(EncryptCommandList("ONSTART TRUE CMD \"/C echo hello; echo world\"")));
  std::vector<std::string> pieces;
  // Exactly three packets are expected, in order: a heading with the command, its output, and a
  // closing line. Both echo lines have to arrive in the one middle piece.
  for (int i = 0; i < 3; ++i) {
    auto piece = connection.ReceiveKind(qpiExecCommand);
    ASSERT_TRUE(piece.has_value()) << worker->Output();
    pieces.push_back(ReadExecCommand(*piece));
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{
                        "> > > Wykonywanie polecenia:\r\n\"CMD\" /C echo hello; echo world\r\n\r\n",
                        "hello\nworld\n", "\r\n\r\n< < < Polecenie wykonane. "}));
  EXPECT_EQ(worker->Stop(), 0);
}

TEST_F(WorkerEndToEnd, ConnectsAgainWhenTheServerIsBack) {
  auto worker = StartWorker();
  {
    FakeConnection connection = AcceptRegistered();
    // Read before the listener closes, because the worker's ini file still names this port and the
    // server must come back on the same one.
    uint16_t port = server_.Port();
    // Listening ends before the connection is closed. In the other order the worker could connect
    // again at once and never meet an absent server.
    server_.StopListening();
    connection.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // a few failed attempts
    server_.Listen(port);
    ASSERT_TRUE(server_.Listening());
  }
  FakeConnection again = AcceptRegistered();
  EXPECT_EQ(worker->Stop(), 0);
}

// One worker process goes through all the cases, each on a new connection, so every case after the
// first also shows that the worker recovered from the one before.
TEST_F(WorkerEndToEnd, DamagedPacketsAreReportedAndTheConnectionDropped) {
  // The limit is 1048576 bytes, so the 1048577 announced by the huge packet is the smallest size
  // above it.
  IniFile(Ini()).WriteInteger("CONNECTION", "MAXPACKETSIZE", 1 << 20);
  auto worker = StartWorker();
  struct Case {
    std::vector<uint8_t> bytes;
    bool end_sending;  // the stream ends after the bytes, inside the packet
    std::string text;
    int32_t level;
  };
  // The length field says 20 and 20 bytes are sent, so the size itself is right. The fault lies in
  // the item count: after three 4-byte fields only 8 bytes remain for three items.
  std::vector<uint8_t> items_short(20, 0);
  StoreLE<int32_t>(items_short.data(), 20);
  StoreLE<int32_t>(items_short.data() + 4, qpiCANCEL);
  StoreLE<int32_t>(items_short.data() + 8, 3);  // three items promised, room for one
  // The first three consist of a length field alone, which is enough for the worker to refuse
  // them. The last one announces 100 bytes but carries 14.
  std::vector<uint8_t> zero(4, 0), negative(4, 0), huge(4, 0), cut_short(14, 0);
  StoreLE<int32_t>(negative.data(), -7);
  StoreLE<int32_t>(huge.data(), (1 << 20) + 1);
  StoreLE<int32_t>(cut_short.data(), 100);
  Case cases[] = {
      {zero, false, "Odebrano uszkodzony pakiet. Rozmiar pakietu 0 B. ", 5000},
      {negative, false, "Odebrano uszkodzony pakiet. Rozmiar pakietu -7 B. ", 5000},
      {items_short, false, "Odebrano uszkodzony pakiet. Rozmiar pakietu 20 B. ", 3000},
      {huge, false, "Nie można odebrać pakietu o rozmiarze 1048577 B. Brak pamięci.", 5000},
      {cut_short, true,
       "Nie można odebrać pakietu o rozmiarze 100 B. Połączenie zostało zamknięte.", 5000},
  };
  for (const auto& c : cases) {
    FakeConnection connection = AcceptRegistered();
    connection.SendRaw(c.bytes);
    // Without the end of the stream the worker could go on waiting for the 86 bytes that never
    // come.
    if (c.end_sending) connection.EndSending();
    std::optional<TKtPacket> report;
    while ((report = connection.ReceiveKind(qpiMessage)) &&
           ReadWorkerMessage(*report).text != c.text) {
    }
    ASSERT_TRUE(report.has_value()) << c.text << "\n" << worker->Output();
    EXPECT_EQ(ReadWorkerMessage(*report).level, c.level) << c.text;
    EXPECT_TRUE(connection.ClosedByPeer()) << c.text;
  }
  FakeConnection last = AcceptRegistered();  // it still comes back
  EXPECT_EQ(worker->Stop(), 0);
}

// A server that keeps sending what the worker cannot take must not be called again at once,
// over and over: the worker comes back after its reconnect interval.
TEST_F(WorkerEndToEnd, AnOversizedPacketIsFollowedByTheReconnectPause) {
  IniFile ini(Ini());
  ini.WriteInteger("CONNECTION", "MAXPACKETSIZE", 1 << 20);
  // Replaces the 200 from SetUp, with which the worker would be back well inside the window
  // checked below.
  ini.WriteInteger("CONNECTION", "RECONNECTINTERVAL", 4000);
  auto worker = StartWorker();
  std::vector<uint8_t> huge(4, 0);
  StoreLE<int32_t>(huge.data(), (1 << 20) + 1);
  {
    FakeConnection connection = AcceptRegistered();
    connection.SendRaw(huge);
    ASSERT_TRUE(connection.ClosedByPeer()) << worker->Output();
  }
  // The 1500 ms window closes well before the 4000 ms pause is over, so a connection seen here
  // means that the pause was not kept.
  EXPECT_FALSE(server_.Accept(1500).has_value());
  FakeConnection again = AcceptRegistered();
  EXPECT_EQ(worker->Stop(), 0);
}

TEST_F(WorkerEndToEnd, OneInstancePerHomeAndAnOrderlyStop) {
  auto worker = StartWorker();
  FakeConnection connection = AcceptRegistered();
  // Uses the same home folder as the first worker, which is what makes it a second instance. It
  // must end with status 0 and without reaching the server.
  auto second = StartWorker();
  EXPECT_EQ(second->WaitExit(10000), 0);  // ends at once
  EXPECT_FALSE(server_.Accept(500).has_value());
  worker->Signal(SIGTERM);
  EXPECT_EQ(worker->WaitExit(15000), 0) << worker->Output();
  EXPECT_TRUE(connection.ClosedByPeer(5000));
}

TEST_F(WorkerEndToEnd, AStopEndsALongStartCommand) {
  std::string started = folder_ / "started.txt";
  // The text is written before the sleep, so its appearance tells the test that the command is
  // running and still has about 150 seconds to go.
  StoreCommands({"ONSTART TRUE CMD \"/C echo started >> " + started + "; sleep 150\""});
  auto worker = StartWorker();
  FakeConnection connection = AcceptRegistered();
  ASSERT_TRUE(Eventually([&] { return FileText(started) == "started\n"; })) << worker->Output();
  worker->Signal(SIGTERM);
  // Generous: without the stop reaching the command the worker would wait for it for minutes.
  EXPECT_EQ(worker->WaitExit(15000), 0) << worker->Output();
}

// INSTALL and UNINSTALL against a unit folder of the test and a systemctl that records its
// calls.
class WorkerInstall : public testing::ServiceInstallTest {
 protected:
  // Gives the exit status, or nothing if there is none. An empty optional equals no number, so
  // comparing the result with an expected status fails in that case too.
  std::optional<int> Run(std::vector<std::string> arguments, bool systemd_running = true) {
    return RunInstaller(std::string(VTX_BIN_DIR) + "/VTXWorker", "VTX_WORKER_HOME",
                        std::move(arguments), folder_ / "install.log", systemd_running);
  }
};

TEST_F(WorkerInstall, InstallWritesTheUnitAndStoresTheServerName) {
  // The actions and options are spelled in several ways on purpose: here with a dash and a slash,
  // at the uninstall below in lower case or with no prefix.
  ASSERT_EQ(Run({"-INSTALL", "HOSTNAME:backup01", "/FORCE"}), 0)
      << FileText(folder_ / "install.log");
  std::string unit = FileText(folder_ / "units/vtxworker.service");
  EXPECT_THAT(unit, HasSubstr("Type=notify\n"));
  EXPECT_THAT(unit,
              HasSubstr("ExecStart=\"" + std::string(VTX_BIN_DIR) + "/VTXWorker\" -SERVICE\n"));
  EXPECT_THAT(unit, HasSubstr("Environment=\"VTX_WORKER_HOME=" + (folder_ / "home") + "\"\n"));
  EXPECT_THAT(unit, HasSubstr("TimeoutStopSec=7200\n"));
  EXPECT_THAT(unit, HasSubstr("Description=Morva Backup System - Worker\n"));
  // Compared as a whole, so an extra call or another order fails: systemd has to reload its units
  // before it can enable the new one.
  EXPECT_EQ(FileText(folder_ / "systemctl.calls"), "daemon-reload\nenable vtxworker.service\n");
  // The name was given as backup01 and is expected in upper case.
  EXPECT_EQ(IniFile(folder_ / "home/VTXWorker.ini").ReadString("CONNECTION", "HOST", ""),
            "BACKUP01");
  EXPECT_THAT(FileText(folder_ / "install.log"),
              HasSubstr("Usługa Morva Backup System - Worker została zainstalowana poprawnie."));

  ASSERT_EQ(Run({"uninstall", "HOSTNAME:", "SILENT"}), 0);
  EXPECT_FALSE(fs::FileExists(folder_ / "units/vtxworker.service"));
  EXPECT_FALSE(fs::FileExists(folder_ / "home/VTXWorker.ini"));
  // The record still holds the calls of the install, so only the part added by the uninstall is
  // looked for.
  EXPECT_THAT(FileText(folder_ / "systemctl.calls"),
              HasSubstr("disable vtxworker.service\ndaemon-reload\n"));
}

TEST_F(WorkerInstall, WithoutSystemdTheCommandsFailClearly) {
  for (const char* action : {"INSTALL", "UNINSTALL", "START", "STOP"}) {
    EXPECT_EQ(Run({action, "FORCE"}, false), 255) << action;
  }
  EXPECT_THAT(FileText(folder_ / "install.log"),
              HasSubstr("Nie można uzyskać dostępu do menadżera usług. Powód: systemd nie działa"));
  // The recording systemctl creates this file when it is called, so its absence shows that none of
  // the four actions got that far.
  EXPECT_FALSE(fs::FileExists(folder_ / "systemctl.calls"));
}

}  // namespace
}  // namespace vtx
