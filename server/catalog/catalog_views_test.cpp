/*
 * Checks the calculated station and task fields with and without a connected worker, and the text
 * made from a delta. Each case calls the functions directly with a fixed `now`, so no clock or
 * database takes part. The task cases also feed Delta into DeltaText, which ties the two together.
 */
#include "server/catalog/catalog_views.h"

#include <gtest/gtest.h>

namespace vtx {
namespace {

TEST(CatalogViews, StationFieldsFromThePeerAndTheWarningList) {
  EXPECT_EQ(MakeStationViewFields(std::nullopt, false, false).STATUS, 5);
  EXPECT_EQ(MakeStationViewFields(std::nullopt, true, true).STATUS, 100);
  EXPECT_EQ(MakeStationViewFields(std::nullopt, false, true).STATUS, 5) << "inactive: no mark";
  EXPECT_EQ(MakeStationViewFields(std::nullopt, true, false).CAPTION, "Brak połączenia");

  PeerSnapshot peer{3, "10.0.0.7", "7.1.0.5", "CODZIENNE", "Kopiowanie plików", 3000};
  StationViewFields running = MakeStationViewFields(peer, true, true);
  EXPECT_EQ(running.STATUS, 103);
  EXPECT_EQ(running.CAPTION, "CODZIENNE> Kopiowanie plików");
  EXPECT_EQ(running.IP, "10.0.0.7");
  EXPECT_EQ(running.LastLVL, 3000);
  // State 1 is neither 2 nor 3, so the caption loses its task prefix.
  peer.state = 1;
  EXPECT_EQ(MakeStationViewFields(peer, true, false).CAPTION, "Kopiowanie plików");
}

TEST(CatalogViews, TaskFields) {
  const TDateTime now = 45000.5;
  PeerSnapshot peer{2, "", "", "codzienne", "", 0};
  // The term lies 1440 + 120 + 3 = 1563 minutes ahead, and the task name differs from the peer's
  // only in case.
  TaskViewFields f = MakeTaskViewFields(peer, "CODZIENNE", 1, now + 1 + 2 / 24.0 + 3 / 1440.0, now);
  EXPECT_EQ(f.Status, 2);
  EXPECT_TRUE(f.Running);
  EXPECT_EQ(DeltaText(f.Delta), "- 1d 2g 3m");
  EXPECT_FALSE(MakeTaskViewFields(peer, "INNE", 1, now, now).Running);
  peer.state = 0;
  // A connected worker in state 0 still reports 1; 0 is left for no worker.
  EXPECT_EQ(MakeTaskViewFields(peer, "X", 1, now, now).Status, 1);
  EXPECT_EQ(MakeTaskViewFields(std::nullopt, "X", 1, now, now).Status, 0);
  EXPECT_EQ(DeltaText(MakeTaskViewFields(std::nullopt, "X", 0, now, now).Delta), "---");
  // -5.5 minutes is -330 seconds, and -330 / 60 drops the half toward zero.
  EXPECT_EQ(MakeTaskViewFields(std::nullopt, "X", 2, now - 5.5 / 1440, now).Delta, -5);
}

TEST(CatalogViews, DeltaTexts) {
  struct Case {
    int64_t minutes;
    const char* text;
  } cases[] = {{90, "- 1g 30m"}, {-5, "+ 5m"},      {0, "- 0m"},
               {-73192, "---"},  {1440, "- 1d 0m"}, {-1501, "+ 1d 1g 1m"}};
  for (const Case& c : cases) EXPECT_EQ(DeltaText(c.minutes), c.text) << c.minutes;
}

}  // namespace
}  // namespace vtx
