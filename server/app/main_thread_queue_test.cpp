#include "server/app/main_thread_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/errors.h"

namespace vtx {
namespace {

TEST(MainThreadQueue, CallsRunOnTheMainThreadAndTheirFailuresComeBack) {
  std::atomic<int> wakes{0};
  MainThreadQueue queue([&] { ++wakes; });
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
  while (caller.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready ||
         failing.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    queue.RunPending();
  EXPECT_TRUE(caller.get());
  EXPECT_EQ(ran_on, main_id);
  EXPECT_EQ(failing.get(), "nie wyszło");
  // Each Synchronize wakes once before it waits, so two calls give two wakes; the bound leaves
  // room for more.
  EXPECT_GE(wakes.load(), 2);
}

TEST(MainThreadQueue, AfterCloseCallsAreRefusedAndWaitersReleased) {
  // An empty wake function is skipped by Synchronize, so nothing has to be passed here.
  MainThreadQueue queue({});
  std::atomic<bool> waiting{false};
  auto caller = std::async(std::launch::async, [&] {
    waiting = true;
    return queue.Synchronize([] {});
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue.Close();
  EXPECT_FALSE(caller.get());
  bool ran = false;
  EXPECT_FALSE(queue.Synchronize([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(MainThreadQueue, APostedCallRunsOnlyAtTheMainThreadsTurnAndIsBrokenWhenDropped) {
  MainThreadQueue queue({});
  bool ran = false;
  std::future<void> done = queue.Post([&] { ran = true; });
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  queue.RunPending();
  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_TRUE(ran);
  std::future<void> dropped = queue.Post([] {});
  queue.Close();
  EXPECT_THROW(dropped.get(), std::future_error);
  EXPECT_THROW(queue.Post([] {}).get(), std::future_error);
}

}  // namespace
}  // namespace vtx
