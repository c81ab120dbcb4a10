// The remote test of a command against a real VTXWorker over 127.0.0.1.
#include "server/net/remote_command.h"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "platform/folder_test_support.h"
#include "platform/ini_file.h"
#include "server/net/connection_context.h"
#include "server/net/net_errors.h"
#include "server/net/net_test_support.h"
#include "server/net/tcp_server.h"
#include "tests/program_test_support.h"

namespace vtx {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test runs a TCP server inside the test process and points a real worker program at it
// through an ini file. A RemoteCommandSession then sends one command to that worker, or is
// refused. SetUp prepares only the server and the ini; a test calls StartWorker itself, so the
// refusal test can run with no worker at all. The fixture hands the same peers_ and bus_ to the
// server's connection handling and to the session, and that is how a command finds the connected
// station.
constexpr char kStation[] = "STACJA-TEST";
const std::string kWorkerProgram = std::string(VTX_BIN_DIR) + "/VTXWorker";

// A real listener on 127.0.0.1 with the server's connection handling, a catalog in memory and
// the real VTXWorker program connected to it.
class RemoteCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kWorkerProgram.c_str(), X_OK), 0) << kWorkerProgram << " is missing";
    TSettings settings;
    settings.TIMESYNC = false;
    settings.Worker.RECONNECTINTERVAL = 200;
    store_.AddStation(kStation, settings);
    // Port 0 lets the system choose a free port. The server has to start before the ini is
    // written, because server_.Port() supplies the PORT value.
    server_.Start("127.0.0.1", 0);
    IniFile ini(home_ / "VTXWorker.ini");
    ini.WriteString("CONNECTION", "HOST", "127.0.0.1");
    ini.WriteInteger("CONNECTION", "SETCLOCK", 0);
    ini.WriteInteger("CONNECTION", "PORT", server_.Port());
    ini.WriteString("CONNECTION", "VIRTUALNAME", kStation);
    ini.WriteInteger("CONNECTION", "RECONNECTINTERVAL", 200);
  }
  void TearDown() override {
    // The worker ends first, while the server still runs: its destructor sends SIGTERM and waits
    // up to 20 s before SIGKILL. Resetting an empty pointer does nothing, which covers the test
    // without a worker.
    worker_.reset();
    server_.Stop();
  }

  void StartWorker() {
    worker_ = std::make_unique<testing::ProgramProcess>(
        kWorkerProgram, std::vector<std::string>{},
        std::vector<std::string>{"VTX_WORKER_HOME=" + home_.Path()}, home_ / "worker.out");
    ASSERT_TRUE(worker_->Started());
    // A started process is not yet a connected one, so this polls up to 1500 times with 10 ms
    // pauses, about 15 s.
    for (int i = 0; i < 1500 && !peers_.IsConnected(kStation); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(peers_.IsConnected(kStation)) << worker_->Output();
  }

  testing::FakeCatalogStore store_;
  // Declaration order matters from here on: peers_ takes the address of bus_, services_ refers to
  // the members above it, and server_ is built from services_. Destruction runs backwards, so
  // worker_ goes before home_, the folder it works in.
  NotificationBus bus_;
  TWorkerPeerList peers_{&bus_};
  TTransfCounter counter_{250, 10};
  ConnectionServices services_{
      .peers = peers_,
      .bus = bus_,
      .counter = counter_,
      .catalogs = testing::FakeCatalogs(store_),
      .log_unregistered = [](const std::string&, int32_t, const std::string&) {},
      .report_lost_event = {},
      .offer_upgrade = {},
      .routes = {},
      .application_mode = true,
      .max_packet_size = 1 << 20,
  };
  TcpServer server_{ConnectionHandler(services_)};
  testing::TempFolder home_;
  std::unique_ptr<testing::ProgramProcess> worker_;
};

TEST_F(RemoteCommandTest, TheWorkersFramedOutputComesBack) {
  StartWorker();
  // The station's name in any case finds its worker.
  RemoteCommandSession session(peers_, bus_, "stacja-test",
                               {"CMD", "/C echo hello", true, cwOnStart});
  EXPECT_EQ(session.Station(), kStation);
  RemoteCommandResult result = session.Collect(30s);
  EXPECT_EQ(result.end, RemoteCommandEnd::kCompleted) << worker_->Output();
  // The heading and the closing text end or begin with CRLF pairs, while the line from echo keeps
  // its own single LF.
  EXPECT_THAT(result.lines,
              ElementsAre("> > > Wykonywanie polecenia:\r\n\"CMD\" /C echo hello\r\n\r\n",
                          "hello\n", "\r\n\r\n< < < Polecenie wykonane. "));
  EXPECT_EQ(session.End(), RemoteCommandEnd::kCompleted);
  // Nothing comes after the closing frame.
  EXPECT_FALSE(session.Next(10ms));
}

TEST_F(RemoteCommandTest, AFailureOfTheWorkerIsItsOnlyOutput) {
  StartWorker();
  RemoteCommandSession session(peers_, bus_, kStation, {"MAP", "", true, cwAuto});
  RemoteCommandResult result = session.Collect(30s);
  EXPECT_EQ(result.end, RemoteCommandEnd::kFailed);
  // No heading or closing frame surrounds the message, so a caller has to tell a failure by the
  // end value and not by the text.
  EXPECT_THAT(result.lines, ElementsAre("Nieprawidłowa liczba parametrów"));
}

TEST_F(RemoteCommandTest, PiecesComeOneByOneAndAStopEndsTheWait) {
  StartWorker();
  // The one-second sleep leaves a gap between the heading and the closing frame, in which End()
  // still answers kRunning.
  RemoteCommandSession session(peers_, bus_, kStation, {"CMD", "/C sleep 1", true, cwOnStart});
  std::optional<std::string> head = session.Next(30s);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "> > > Wykonywanie polecenia:\r\n\"CMD\" /C sleep 1\r\n\r\n");
  EXPECT_EQ(session.End(), RemoteCommandEnd::kRunning);
  std::stop_source stop;
  // The stop is requested before the wait begins, so Next has to return because of the token and
  // not because 30 s have passed.
  stop.request_stop();
  EXPECT_FALSE(session.Next(30s, stop.get_token()));
  EXPECT_EQ(session.End(), RemoteCommandEnd::kStopped);
}

TEST_F(RemoteCommandTest, AWorkerThatGoesAwayEndsTheOutput) {
  StartWorker();
  RemoteCommandSession session(peers_, bus_, kStation, {"CMD", "/C sleep 3", true, cwOnStart});
  ASSERT_TRUE(session.Next(30s));  // the head: the command runs
  // SIGKILL leaves the worker no chance to send a closing frame; the lost connection is the only
  // sign of the end.
  worker_->Signal(SIGKILL);
  RemoteCommandResult result = session.Collect(30s);
  EXPECT_EQ(result.end, RemoteCommandEnd::kDisconnected);
  // Next has already taken the heading, so Collect has nothing left to return.
  EXPECT_TRUE(result.lines.empty());
}

TEST_F(RemoteCommandTest, AStationWithoutItsWorkerIsRefused) {
  try {
    RemoteCommandSession session(peers_, bus_, kStation, {"CMD", "/C true", true, cwOnStart});
    ADD_FAILURE() << "a station without a worker took a command";
  } catch (const EWPLPeerNotExists& e) {
    EXPECT_STREQ(e.what(), "Stacja robocza \"STACJA-TEST\" nie jest połączona.");
  }
  // A constructor that throws gets no destructor call, so a window still open here would have
  // stayed on the bus.
  EXPECT_FALSE(bus_.HasWindow(ResponseWindowKey(kStation)));
}

TEST_F(RemoteCommandTest, ACommandThatCannotBeEncodedIsNotSent) {
  // With a connected worker the refusal can come only from the command itself, not from a missing
  // station.
  StartWorker();
  try {
    RemoteCommandSession session(peers_, bus_, kStation, {"", "x", true, cwOnStart});
    ADD_FAILURE() << "an empty command was sent";
  } catch (const EVTXIvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Nie można zakodować polecenia. Brak nazwy polecenia.");
  }
}

}  // namespace
}  // namespace vtx
