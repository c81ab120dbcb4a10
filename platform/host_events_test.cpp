#include "platform/host_events.h"

#include <pthread.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "platform/folder_test_support.h"
#include "platform/system_clock.h"

namespace vtx {
namespace {

TEST(HostEvents, StopSignalAndWakeUpReachTheWait) {
  HostEvents events;
  EXPECT_EQ(events.Wait(0), HostEvent::kTimeout);
  ::pthread_kill(::pthread_self(), SIGTERM);  // blocked: it waits for the descriptor
  EXPECT_EQ(events.Wait(5000), HostEvent::kStopSignal);
  EXPECT_EQ(events.LastSignal(), SIGTERM);
  std::jthread waker([&] { events.WakeUp(); });
  EXPECT_EQ(events.Wait(5000), HostEvent::kWakeUp);
  EXPECT_EQ(events.Wait(0), HostEvent::kTimeout);
}

TEST(HostEvents, AStopRequestedByAnotherThreadEndsEveryLaterWait) {
  HostEvents events;
  std::jthread closer([&] { events.RequestStop(); });
  EXPECT_EQ(events.Wait(5000), HostEvent::kStopSignal);
  EXPECT_EQ(events.Wait(0), HostEvent::kStopSignal);
  EXPECT_EQ(events.LastSignal(), 0);
}

TEST(SystemClock, TimeServicesAreFoundInTheProcessList) {
  testing::TempFolder proc;
  auto process = [&](const std::string& pid, const std::string& comm) {
    ASSERT_TRUE(fs::CreateFolder(proc / pid));
    std::ofstream(proc / (pid + "/comm")) << comm << "\n";
  };
  process("1", "systemd");
  process("77", "chronyd");
  process("self", "ntpd");  // not a process number
  process("90", "ntpdate-like");
  RealSystemClock clock(proc.Path());
  EXPECT_EQ(clock.RunningTimeServices(), std::vector<std::string>{"chronyd"});
  // With a time service running, or without the right to set the clock, it is left alone.
  EXPECT_FALSE(clock.ReasonToLeaveAlone().empty());
}

}  // namespace
}  // namespace vtx
