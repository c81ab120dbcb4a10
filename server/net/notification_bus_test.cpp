/*
 * Checks the bus through real subscriptions: the bound and drop count of a queue, addressing by
 * window key, and the waking of a waiting reader. Pops with a zero wait look at what is already
 * queued, so most checks need no timing.
 */
#include "server/net/notification_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vtx {
namespace {

using namespace std::chrono_literals;

TEST(NotificationBus, QueuesAreBoundedAndCountWhatTheyDrop) {
  NotificationBus bus;
  auto main = bus.Subscribe({}, 2);
  // Of the values 0 to 4, the queue of two keeps 0 and 1 and refuses 2, 3 and 4, hence three
  // drops.
  for (int i = 0; i < 5; ++i) bus.Post(MakeNotification(kNotifyConnections, i));
  EXPECT_EQ(main->Queue().Size(), 2u);
  EXPECT_EQ(main->Queue().Dropped(), 3u);
  EXPECT_EQ(main->Queue().Pop(0ms)->param1, 0);
  EXPECT_EQ(main->Queue().Pop(0ms)->param1, 1);
  EXPECT_FALSE(main->Queue().Pop(10ms));
}

TEST(NotificationBus, AddressedNotificationsGoOnlyToTheirWindow) {
  NotificationBus bus;
  auto main = bus.Subscribe();
  EXPECT_FALSE(bus.PostTo(ResponseWindowKey("PC1"), MakeNotification(kNotifyCommandOutput)));
  {
    auto response = bus.Subscribe(ResponseWindowKey("PC1"));
    EXPECT_TRUE(bus.HasWindow(ResponseWindowKey("PC1")));
    EXPECT_TRUE(bus.PostTo(ResponseWindowKey("PC1"), MakeNotification(kNotifyCommandOutput)));
    EXPECT_EQ(response->Queue().Pop(0ms)->number, kNotifyCommandOutput);
  }
  EXPECT_FALSE(bus.HasWindow(ResponseWindowKey("PC1")));
  // Neither addressed post may have reached the main window, not even the one nobody took.
  EXPECT_FALSE(main->Queue().Pop(0ms));
}

TEST(NotificationBus, PopWakesForAPostFromAnotherThread) {
  NotificationBus bus;
  auto main = bus.Subscribe();
  // Declared after the bus and the subscription, so it is joined before they are destroyed.
  std::jthread poster([&] {
    std::this_thread::sleep_for(20ms);
    bus.Post(MakeNotification(kNotifyLogWritten, 0, 1));
  });
  auto got = main->Queue().Pop(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->param2, 1);
}

}  // namespace
}  // namespace vtx
