/*
 * Checks the operation with direct calls and a hand-moved clock, and the job with real threads.
 * The threaded cases share atomics with the work and use short timeouts to show that it is held or
 * still running, then release it so that the job can be joined.
 */
#include "server/catalog/progress_operation.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vtx {
namespace {

using namespace std::chrono_literals;

TEST(ProgressOperation, EstimateFromTheElapsedTime) {
  auto t = std::chrono::steady_clock::time_point{};
  // The clock reads t by reference, so adding to t moves the operation's time without sleeping.
  ProgressOperation op("Operacja w toku...", [&] { return t; });
  op.Start();
  EXPECT_EQ(op.Snapshot().estimate, "- - : - - : - - ");
  op.Update("start", 0, 0);
  EXPECT_EQ(op.Snapshot().estimate, "23:59:59");
  t += 60s;
  op.Update("ćwierć", 50, 24.6);  // stored rounded: 25 % in a minute, three minutes to go
  ProgressSnapshot s = op.Snapshot();
  EXPECT_EQ(s.overall, 25);
  EXPECT_EQ(s.estimate, "00:03:00");
  EXPECT_EQ(s.message, "ćwierć");
  EXPECT_TRUE(s.part_visible);
  // A negative overall leaves position and estimate alone, while the part still changes; 100 lies
  // outside the 1 to 99 in which the second bar shows.
  op.Update("bez zmiany pozycji", 100, -1);
  EXPECT_EQ(op.Snapshot().overall, 25);
  EXPECT_FALSE(op.Snapshot().part_visible);
  t += 100h;
  // One percent after more than 100 hours leaves 99 times that to go, far above the cap.
  op.Update("", 0, 1);
  EXPECT_EQ(op.Snapshot().estimate, "23:59:59") << "capped at a day";
}

TEST(ProgressOperation, CancelKeepsItsMessageAndTicksTurnTheMark) {
  ProgressOperation op;
  op.FollowThread(true);
  op.Tick();
  op.Tick();
  EXPECT_EQ(op.Snapshot().overall, 2);
  // Two ticks move the index from 0 to 2, the third mark.
  EXPECT_EQ(op.Snapshot().alive_mark, '-');
  op.RequestCancel();
  op.Update("nowy tekst", 0, -1);
  EXPECT_EQ(op.Snapshot().message, "Trwa kończenie operacji...");
  op.Tick();
  EXPECT_EQ(op.Snapshot().overall, 2) << "a cancelled operation's bar stops";
}

TEST(ProgressJob, PauseHoldsTheWorkAtItsNextProgressPoint) {
  auto op = std::make_shared<ProgressOperation>();
  std::atomic<int> steps{0};
  std::atomic<bool> go_on{true};
  // Paused before the job exists, so the first Update is certain to block.
  op->Pause();
  ProgressJob job(op, [&](ProgressOperation& o, std::stop_token stop) {
    while (go_on && !stop.stop_requested()) {
      o.Update("krok", 0, steps.load());
      // Counted only after Update returns, so a count of 0 proves that the worker has not passed
      // the progress point.
      ++steps;
    }
  });
  EXPECT_FALSE(op->WaitFinished(50ms));
  EXPECT_EQ(steps.load(), 0) << "held at the first progress point";
  op->Resume();
  while (steps.load() < 3) std::this_thread::yield();
  // Ends the loop without a cancel, which shows that the job also finishes by itself after a
  // resume.
  go_on = false;
  EXPECT_TRUE(op->WaitFinished(5s));
  EXPECT_TRUE(job.Finished());
}

TEST(ProgressJob, CancelWaitsForTheThreadOnlyUpToItsGrace) {
  auto op = std::make_shared<ProgressOperation>();
  // Declared outside the block because the work reads it until the job is joined at the closing
  // brace. It has to be set before that brace, or the join would never return.
  std::atomic<bool> release{false};
  {
    ProgressJob stubborn(op, [&](ProgressOperation&, std::stop_token) {
      while (!release) std::this_thread::sleep_for(1ms);
    });
    EXPECT_FALSE(stubborn.Cancel(300ms)) << "the thread ignores the request";
    EXPECT_TRUE(op->Snapshot().cancel_requested);
    release = true;
  }  // joined here, once it ends on its own
  auto op2 = std::make_shared<ProgressOperation>();
  // The exception leaves the work after the stop request, yet the thread still finishes the
  // operation, so Cancel returns true and the error is there to read.
  ProgressJob obedient(op2, [](ProgressOperation& o, std::stop_token stop) {
    while (!stop.stop_requested() && !o.CancelRequested()) std::this_thread::sleep_for(1ms);
    throw std::runtime_error("przerwano");
  });
  EXPECT_TRUE(obedient.Cancel());
  // An assertion that ends the test, because rethrowing a null exception pointer is not allowed.
  ASSERT_TRUE(obedient.Error());
  EXPECT_THROW(std::rethrow_exception(obedient.Error()), std::runtime_error);
}

TEST(ProgressOperation, LinesCollectTheInformationText) {
  ProgressOperation op("VTX Server - Uruchamianie");
  op.AddLine("FAZA I.");
  op.AddLine("");
  op.AddLine("A.");
  // The empty line counts as well, so "A." has index 2 and the text holds two newlines in a row.
  EXPECT_EQ(op.Snapshot().line_count, 3u);
  EXPECT_EQ(op.Lines(2), std::vector<std::string>{"A."});
  EXPECT_EQ(op.Text(), "FAZA I.\n\nA.\n");
  EXPECT_EQ(op.Snapshot().caption, "VTX Server - Uruchamianie");
}

}  // namespace
}  // namespace vtx
