#include "server/catalog/log_view.h"

#include <gtest/gtest.h>

#include "server/catalog/catalog_test_support.h"

namespace vtx {
namespace {

using testing::TempFolder;

class LogViewTest : public ::testing::Test {
 protected:
  LogViewTest() : home_(testing::NewCatalog(folder_)) {
    auto env = testing::TestEnvironment(home_);
    // The lambda reads now_ at each call, so assigning now_ moves the clock of the open catalog.
    env.now = [this] { return now_; };
    db_ = std::make_unique<TVTXDataBase>(env);
  }

  void Write(std::string_view station, int level, int kind, std::string_view text) {
    db_->Log(station, level, text, "", 0, kind);
  }

  std::vector<std::string> Texts(const std::vector<LogRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.text);
    return out;
  }

  // The order matters: home_ is made from folder_, and db_ comes last so that it is destroyed
  // while now_, which its clock reads, still exists.
  TempFolder folder_;
  std::string home_;
  TDateTime now_ = 45000;
  std::unique_ptr<TVTXDataBase> db_;
};

TEST_F(LogViewTest, PagesWalkTheWholeLogInOrderFromAnyKey) {
  // Three events share each moment: the row order decides among them.
  for (int i = 0; i < 30; ++i) {
    // i / 3 is an integer division, so e0 to e2 share 45000 and e3 to e5 come one minute later.
    now_ = 45000 + (i / 3) / 1440.0;
    Write("PC", 2000, 0, "e" + std::to_string(i));
  }
  LogView view(*db_, LogViewKind::kEvents);
  EXPECT_EQ(view.Count(), 30);
  auto page = view.Newest(4);
  EXPECT_EQ(Texts(page), (std::vector<std::string>{"e26", "e27", "e28", "e29"}));

  std::vector<std::string> backwards;
  // Each step asks for the rows before the oldest one held. Thirty rows make seven pages of 4 and
  // one of 2, and the empty page after them ends the loop.
  for (auto p = page; !p.empty(); p = view.Before(KeyOf(p.front()), 4)) {
    auto texts = Texts(p);
    backwards.insert(backwards.begin(), texts.begin(), texts.end());
  }
  ASSERT_EQ(backwards.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(backwards[i], "e" + std::to_string(i));

  auto first = view.Oldest(5);
  EXPECT_EQ(Texts(view.After(KeyOf(first.back()), 2)), (std::vector<std::string>{"e5", "e6"}));
  EXPECT_EQ(view.CountBefore(KeyOf(page.front())), 26);
}

TEST_F(LogViewTest, EventViewHidesRoutineInformationUnlessShowingAll) {
  Write("PC", 2000, 1100, "planowanie");      // hidden
  Write("PC", 3000, 1100, "planowanie źle");  // a warning shows
  Write("PC", 2000, 1500, "wynik");           // not a routine kind
  Write("PC", 2000, 100, "podłączanie");      // hidden
  // Kind 0 is not among the routine kinds, so the event view shows this row too.
  Write(std::string(kLogReplicatorHdd), 2000, 0, "replikacja");
  LogView events(*db_, LogViewKind::kEvents);
  EXPECT_EQ(Texts(events.Newest(10)),
            (std::vector<std::string>{"planowanie źle", "wynik", "replikacja"}));
  events.SetShowAll(true);
  EXPECT_EQ(events.Count(), 5);

  LogView hdd(*db_, LogViewKind::kReplicationHdd);
  EXPECT_EQ(Texts(hdd.Newest(10)), (std::vector<std::string>{"replikacja"}));
  EXPECT_EQ(LogView(*db_, LogViewKind::kReplicationMtd).Count(), 0);
}

TEST_F(LogViewTest, CountsOnAThreadOfItsOwn) {
  for (int i = 0; i < 5; ++i) Write("PC", 3000, 0, "w");
  std::vector<int> calls;
  EXPECT_EQ(CountOnOwnThread(testing::TestEnvironment(home_), LogViewKind::kEvents, false,
                             [&](int p) { calls.push_back(p); }),
            5);
  // How often 1 is reported depends on timing, so only the final 0 is certain.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), 0);
  auto env = testing::TestEnvironment(folder_ / "nowhere");
  // The empty function must be skipped, not called, and the error must cross from the counting
  // thread to the caller.
  EXPECT_THROW(CountOnOwnThread(env, LogViewKind::kEvents, false, {}), EDBEngineError);
}

TEST(LogViewScale, RecordNumbersScaleBothWays) {
  EXPECT_EQ(ScaledRecordNumber(1, 4), 250000);
  // With a count of 0 the divisor becomes 1, so the result is 5 * 1000000.
  EXPECT_EQ(ScaledRecordNumber(5, 0), 5000000);
  EXPECT_EQ(RealRecordNumber(500000, 10), 5);
  EXPECT_EQ(RealRecordNumber(1, 10), 1) << "at least the first record";
  EXPECT_EQ(LogKindGroupName(1450), "Archiwizacja");
  EXPECT_EQ(LogKindGroupName(4000), "Odzyskiwanie");
}

// What the event view hides is what a row's detail mark says, and a condition narrows the rows
// with its values bound.
TEST_F(LogViewTest, TheDetailMarkAgreesWithTheHiddenRowsAndAConditionNarrowsThem) {
  const int kinds[] = {0, 100, 1100, 1150, 1200, 1400, 1450, 1500, 2000, 2100, 3000, 3100, 4000};
  for (int kind : kinds)
    for (int level : {2000, 3000})
      Write("PC", level, kind, std::to_string(kind) + "/" + std::to_string(level));
  LogView all(*db_, LogViewKind::kEvents, true);
  LogView shown(*db_, LogViewKind::kEvents, false);
  std::vector<std::string> expected;
  for (const LogRow& row : all.Oldest(100))
    if (!IsDetailedLogEntry(row.kind, row.level)) expected.push_back(row.text);
  EXPECT_EQ(Texts(shown.Oldest(100)), expected);
  EXPECT_EQ(expected.size(), std::size(kinds) * 2 - 7);

  shown.SetCondition("LVL = ? AND TEXT LIKE ?", {int64_t{3000}, std::string("1%")});
  EXPECT_EQ(Texts(shown.Oldest(100)),
            (std::vector<std::string>{"100/3000", "1100/3000", "1150/3000", "1200/3000",
                                      "1400/3000", "1450/3000", "1500/3000"}));
}

}  // namespace
}  // namespace vtx
