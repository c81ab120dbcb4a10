#include "server/app/console_operations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/errors.h"

namespace vtx {
namespace {

using Clock = ConsoleOperations::Clock;

// Waits (bounded) until `done` holds; false when it never did.
template <typename Predicate>
bool Eventually(Predicate done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Steps until it is stopped, counting the steps it took.
ConsoleOperations::Work Stepper(std::atomic<int>& steps) {
  return [&steps](OperationProgress& p) {
    while (p.Step()) {
      ++steps;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nlohmann::json{{"steps", steps.load()}};
  };
}

TEST(ConsoleOperations, AQuickOperationAnswersItsResultAtOnceAndAFailureItsText) {
  ConsoleOperations operations;
  nlohmann::json quick = operations.Start("k", "Test", [](OperationProgress&) {
    return nlohmann::json{{"n", 3}};
  });
  EXPECT_TRUE(quick["done"]);
  EXPECT_EQ(quick["result"]["n"], 3);
  nlohmann::json failed = operations.Start("k", "Test", [](OperationProgress&) -> nlohmann::json {
    throw EVTXBase("Nie można przenieść.");
  });
  EXPECT_TRUE(failed["done"]);
  EXPECT_EQ(failed["failure"], "Nie można przenieść.");
  EXPECT_FALSE(operations.Running("k"));
}

TEST(ConsoleOperations, APauseHoldsTheOperationAtItsNextStepUntilResumed) {
  ConsoleOperations operations;
  std::atomic<int> steps = 0;
  const int64_t id = operations.Start("k", "Test", Stepper(steps))["id"];
  EXPECT_TRUE(operations.Running("k"));
  ASSERT_TRUE(Eventually([&] { return steps > 0; }));
  operations.Pause(id, true);
  EXPECT_TRUE(operations.Status(id)["paused"]);
  const int at_pause = steps;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(steps, at_pause + 1);  // only the step already under way
  const int held = steps;
  operations.Pause(id, false);
  EXPECT_TRUE(Eventually([&] { return steps > held; }));
  operations.Cancel(id);
  EXPECT_TRUE(Eventually([&] { return operations.Status(id)["done"] == true; }));
}

TEST(ConsoleOperations, PrzerwijEndsEvenAPausedOperationAndKeepsItsEndingMessage) {
  ConsoleOperations operations;
  std::atomic<bool> started = false;
  const int64_t id = operations.Start("k", "Test", [&](OperationProgress& p) {
    started = true;
    while (p.Step()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    p.Update("Przenoszenie pliku: ostatni", 0, 90);
    return nlohmann::json::object();
  })["id"];
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  operations.Pause(id, true);
  operations.Cancel(id);
  ASSERT_TRUE(Eventually([&] { return operations.Status(id)["done"] == true; }));
  nlohmann::json status = operations.Status(id);
  EXPECT_EQ(status["message"], "Trwa kończenie operacji...");
  EXPECT_FALSE(status["paused"]);
  EXPECT_TRUE(status["cancelling"]);
}

TEST(ConsoleOperations, TheEstimateIsTheElapsedTimeScaledByWhatIsLeft) {
  Clock::time_point now = Clock::now();
  ConsoleOperations operations([&] { return now; });
  OperationProgress* seen = nullptr;
  std::atomic<bool> started = false;
  const int64_t id = operations.Start("k", "Test", [&](OperationProgress& p) {
    seen = &p;
    started = true;
    while (p.Step()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return nlohmann::json::object();
  })["id"];
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  const Clock::time_point start = now;
  EXPECT_EQ(operations.Status(id)["remaining"], "- - : - - : - - ");
  struct Case {
    int seconds;
    int overall;
    const char* remaining;
    int shown;
  } cases[] = {
      {10, 0, "23:59:59", 0},     {60, 25, "00:03:00", 25}, {30, 50, "00:00:30", 50},
      {40, -1, "00:00:40", 50},   {7200, 1, "99:59:59", 1}, {90, 100, "00:00:00", 100},
      {90, 250, "00:00:00", 100},
  };
  for (const Case& c : cases) {
    now = start + std::chrono::seconds(c.seconds);
    seen->Update("", 0, c.overall);
    nlohmann::json status = operations.Status(id);
    EXPECT_EQ(status["remaining"], c.remaining) << c.seconds << " s at " << c.overall;
    EXPECT_EQ(status["overall"], c.shown) << c.seconds << " s at " << c.overall;
  }
  operations.Cancel(id);
}

TEST(ConsoleOperations, AnUnknownOperationIsRefusedInPolish) {
  ConsoleOperations operations;
  EXPECT_THROW(operations.Status(42), EVTXBase);
  EXPECT_THROW(operations.Cancel(42), EVTXBase);
}

}  // namespace
}  // namespace vtx
