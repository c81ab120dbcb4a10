// The console's hold on a server controller that runs its main loop, as in the program: the
// start and stop that "Monitor sieci" orders run on that loop, and its list follows them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/socket.h"
#include "server/app/console_monitor.h"
#include "tests/in_process_server_test_support.h"
#include "tests/server_test_support.h"

namespace vtx {
namespace {

using testing::InProcessServer;
using testing::ServerHome;

bool Listening(uint16_t port) {
  try {
    ConnectTcp("127.0.0.1", port);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void Switch(ServerControl& control, bool on) {
  std::future<void> done = control.set_running(on);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  done.get();
}

TEST(ServerMonitorInProcess, StopAndStartOrderedByTheConsoleRunOnTheMainLoopAndAreShown) {
  ServerHome home;
  InProcessServer server(home.Path(), home.Port());
  ASSERT_TRUE(server.Running());
  ServerControl control = ControlOf(*server.Controller(), "");
  MonitorState running = control.state();
  EXPECT_EQ(running.status, ServerStatus::kRunning);
  EXPECT_NE(running.last_start, 0);
  EXPECT_EQ(running.port, home.Port());
  EXPECT_EQ(running.addresses, std::vector<std::string>({"127.0.0.1"}));
  EXPECT_TRUE(Listening(home.Port()));

  Switch(control, false);
  MonitorState stopped = control.state();
  EXPECT_EQ(stopped.status, ServerStatus::kStopped);
  EXPECT_EQ(stopped.port, home.Port());
  EXPECT_EQ(stopped.connection_threads, 0u);
  EXPECT_FALSE(Listening(home.Port()));
  EXPECT_EQ(home.CountLog("*SERWER*", "Zatrzymanie serwera."), 1u);
  EXPECT_FALSE(control.writing_medium());

  Switch(control, true);
  EXPECT_EQ(control.state().status, ServerStatus::kRunning);
  EXPECT_TRUE(Listening(home.Port()));
  EXPECT_EQ(home.CountLog("*SERWER*", "Uruchomienie serwera"), 2u);
}

}  // namespace
}  // namespace vtx
