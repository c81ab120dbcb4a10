/*
 * Drives the task list through its public calls and checks three things after them: the order of
 * the names, the position of the cursor and the number of default tasks. Lists go in through
 * Assign, mostly unsorted or with a chosen default, and SetIndex then picks the task to edit.
 * Since the edits sort again, an index taken before a call may name another task after it.
 * Messages are compared word for word where the text tells apart failures or shows which form of
 * the name is reported.
 */
#include "server/model/task_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "server/model/task_terms.h"

namespace vtx {
namespace {

using ::testing::ElementsAre;

// The usual LastTerm of 30000 lies above NeverRunLimit (28267), so these tasks count as having
// run.
TTask Task(const char* name, bool def = false, TDateTime last = 30000) {
  TTask task;
  task.TaskName = name;
  task.TaskDefault = def;
  task.LastTerm = last;
  return task;
}

std::vector<std::string> Names(const TTaskHelper& helper) {
  std::vector<std::string> names;
  for (const TTask& t : helper.Tasks()) names.push_back(t.TaskName);
  return names;
}

int DefaultCount(const TTaskHelper& helper) {
  int count = 0;
  for (const TTask& t : helper.Tasks()) count += t.TaskDefault;
  return count;
}

TEST(TTaskHelper, WithoutACurrentTaskEveryReadIsOutOfRange) {
  TTaskHelper helper;
  // A new helper has its cursor at -1, so the calls below fail before they look at their argument.
  EXPECT_EQ(helper.Index(), -1);
  try {
    helper.Current();
    FAIL();
  } catch (const ETaskHelperRange& e) {
    EXPECT_STREQ(e.what(), "Indeks poza zakresem.");
  }
  EXPECT_THROW(helper.IsDefault(), ETaskHelperRange);
  EXPECT_THROW(helper.DisplayName(), ETaskHelperRange);
  EXPECT_THROW(helper.Put(Task("A")), ETaskHelperRange);
  EXPECT_THROW(helper.Rename("A"), ETaskHelperRange);
  EXPECT_THROW(helper.PutKeepIdentity(Task("A")), ETaskHelperRange);
  EXPECT_THROW(helper.DeleteCurrent(), ETaskHelperRange);
  helper.Assign({Task("A")});
  // With one task the only valid index is 0: 1 is just past the end and -1 just before the start.
  EXPECT_THROW(helper.SetIndex(1), ETaskHelperRange);
  EXPECT_THROW(helper.SetIndex(-1), ETaskHelperRange);
  EXPECT_NO_THROW(helper.SetIndex(0));
}

TEST(TTaskHelper, AssignSortsDefaultFirstThenByPolishName) {
  TTaskHelper helper;
  helper.Assign({Task("ŻUK"), Task("ZETA"), Task("ĄB"), Task("AZ"), Task("MOJE", true),
                 Task("ŹRÓDŁO"), Task("10"), Task("_X")});
  // Byte order in UTF-8 would put ĄB after ZETA and "10" before "_X"; the comparison by name
  // places Ą right after A, and Ź before Ż.
  EXPECT_THAT(Names(helper), ElementsAre("MOJE", "_X", "10", "AZ", "ĄB", "ZETA", "ŹRÓDŁO", "ŻUK"));
  EXPECT_EQ(helper.Index(), 0);
  EXPECT_TRUE(helper.IsDefault());
  EXPECT_EQ(helper.DisplayName(), "MOJE<DOMYŚLNE>");
}

TEST(TTaskHelper, AssignRefusesTwinNamesEvenWhenTheDefaultSeparatesThem) {
  TTaskHelper helper;
  helper.Assign({Task("B")});
  try {
    // Sorted: b (default), A, B: the twins do not stand side by side.
    helper.Assign({Task("A"), Task("B"), Task("b", true)});
    FAIL();
  } catch (const ETaskHelperDuplicate& e) {
    EXPECT_STREQ(e.what(), "Zadanie o nazwie B istnieje w większej liczbie egzemplarzy.");
  }
  // The list with B that was accepted before is lost as well. The cursor is 0 and the last index
  // is -1, so Eof holds at once.
  EXPECT_EQ(helper.Count(), 0);
  EXPECT_TRUE(helper.Eof());
}

TEST(TTaskHelper, CursorVisitsEveryTaskOnce) {
  TTaskHelper helper;
  helper.Assign({Task("C"), Task("A"), Task("B", true)});
  std::vector<std::string> seen;
  for (helper.First(); !helper.Eof(); helper.Next()) seen.push_back(helper.Current().TaskName);
  EXPECT_THAT(seen, ElementsAre("B", "A", "C"));
  EXPECT_EQ(helper.Count(), 3);
}

TEST(TTaskHelper, AddGivesANewTaskANeverRunIdentityAndMakesItCurrent) {
  TTaskHelper helper;
  helper.Assign({Task("PODSTAWOWE", true)});
  helper.Add("nowe");
  const TTask added = helper.Current();
  EXPECT_EQ(added.TaskName, "NOWE");
  EXPECT_FALSE(added.TaskDefault);
  // The identity is a whole day number below 28267, which marks the task as never run; the term is
  // compared by its bits because it is a fixed double, not a calculated one.
  EXPECT_LT(added.LastTerm, NeverRunLimit);
  EXPECT_EQ(added.LastTerm, std::floor(added.LastTerm));
  EXPECT_EQ(std::bit_cast<uint64_t>(added.NextTerm), uint64_t{0x40DB9A9555555555});
  EXPECT_EQ(added.ScheduleType, 0);
  EXPECT_EQ(added.RepRemote, 0);  // a zeroed task
  // NOWE sorts before PODSTAWOWE, yet the default task stays in front, so the new task lands at
  // index 1.
  EXPECT_EQ(helper.Index(), 1);
}

TEST(TTaskHelper, AddingASecondDefaultLeavesExactlyOneWhichSortsFirst) {
  TTaskHelper helper;
  helper.Assign({Task("PODSTAWOWE", true), Task("INNE")});
  // ZZZ would sort last by name. The marker makes it the default, so it comes first and PODSTAWOWE
  // falls back among the others in name order.
  helper.Add("ZZZ<DOMYŚLNE>");
  EXPECT_EQ(DefaultCount(helper), 1);
  EXPECT_THAT(Names(helper), ElementsAre("ZZZ", "INNE", "PODSTAWOWE"));
  EXPECT_EQ(helper.Index(), 0);
  EXPECT_TRUE(helper.IsDefault());
}

TEST(TTaskHelper, AddRefusesTakenAndImproperNames) {
  TTaskHelper helper;
  helper.Assign({Task("PODSTAWOWE", true)});
  try {
    // The marker is stripped and the name put in upper case before the search, so this clashes
    // with the stored task and the message shows the bare name.
    helper.Add("podstawowe<DOMYŚLNE>");
    FAIL();
  } catch (const ETaskHelperDuplicate& e) {
    EXPECT_STREQ(e.what(), "Zadanie PODSTAWOWE już istnieje.");
  }
  try {
    // Nothing is left once the marker is stripped, so the check for an empty name answers, not the
    // one for improper characters.
    helper.Add("<DOMYŚLNE>");
    FAIL();
  } catch (const ETaskHelperException& e) {
    EXPECT_STREQ(e.what(), "Nazwa zadania nie może być pusta.");
  }
  for (const char* bad : {"../ETC", "A B", "A/B", "A)B", "A\\B", "A*"}) {
    EXPECT_THROW(helper.Add(bad), ETaskHelperException) << bad;
  }
  EXPECT_EQ(helper.Count(), 1);
}

TEST(TTaskHelper, PutStoresOverTheCurrentAndFollowsItThroughTheSort) {
  TTaskHelper helper;
  helper.Assign({Task("A", true), Task("B"), Task("C")});
  // The cursor is on C. Renamed to AA, it sorts between A and B, so the cursor must move from 2 to
  // 1.
  helper.SetIndex(2);
  TTask changed = helper.Current();
  changed.TaskName = "AA";
  changed.ScheduleType = stDaily;
  helper.Put(changed);
  EXPECT_THAT(Names(helper), ElementsAre("A", "AA", "B"));
  EXPECT_EQ(helper.Index(), 1);
  EXPECT_EQ(helper.Current().ScheduleType, stDaily);

  // Put does not change the case of a name: "b" clashes with B without regard to case, and the
  // message shows it as given.
  changed.TaskName = "b";
  try {
    helper.Put(changed);
    FAIL();
  } catch (const ETaskHelperDuplicate& e) {
    EXPECT_STREQ(e.what(), "Zadanie b już istnieje.");
  }
  // Storing under its own name is no clash.
  changed.TaskName = "AA";
  changed.Comment = "x";
  EXPECT_NO_THROW(helper.Put(changed));
}

TEST(TTaskHelper, PuttingADefaultTaskTakesTheFlagFromTheFormerDefault) {
  TTaskHelper helper;
  helper.Assign({Task("A", true), Task("B"), Task("C")});
  helper.SetIndex(2);
  TTask c = helper.Current();
  // C was last; with the flag it goes to index 0, A loses the flag and then sorts by name before
  // B.
  c.TaskDefault = true;
  helper.Put(c);
  EXPECT_EQ(DefaultCount(helper), 1);
  EXPECT_THAT(Names(helper), ElementsAre("C", "A", "B"));
  EXPECT_EQ(helper.Index(), 0);
}

TEST(TTaskHelper, RenameKeepsTheIdentityAndTakesTheDefaultMarker) {
  TTaskHelper helper;
  helper.Assign({Task("A", true, 40000), Task("B", false, 41000)});
  helper.SetIndex(1);
  // Only the name and the flag come from the text. LastTerm stays 41000, so the renamed task
  // remains the same task by its identity.
  helper.Rename("nowa<DOMYŚLNE>");
  EXPECT_EQ(helper.Current().TaskName, "NOWA");
  EXPECT_EQ(helper.Current().LastTerm, 41000);
  EXPECT_TRUE(helper.IsDefault());
  EXPECT_THAT(Names(helper), ElementsAre("NOWA", "A"));
  EXPECT_EQ(DefaultCount(helper), 1);
  // Index 1 is now A, the former default. "Nowa" becomes NOWA, which the task at index 0 already
  // holds.
  helper.SetIndex(1);
  EXPECT_THROW(helper.Rename("Nowa"), ETaskHelperDuplicate);
}

TEST(TTaskHelper, PutKeepIdentityCopiesEverythingButNameDefaultAndIdentity) {
  TTaskHelper helper;
  helper.Assign({Task("A", true, 40000)});
  // Name, flag and LastTerm all differ from the stored task, so a value wrongly copied would show.
  TTask other = Task("X", false, 123);
  other.RangeIncluds = "*.doc";
  other.BackType = btDelta;
  helper.PutKeepIdentity(other);
  const TTask stored = helper.Current();
  EXPECT_EQ(stored.TaskName, "A");
  EXPECT_TRUE(stored.TaskDefault);
  EXPECT_EQ(stored.LastTerm, 40000);
  EXPECT_EQ(stored.RangeIncluds, "*.doc");
  EXPECT_EQ(stored.BackType, btDelta);
}

TEST(TTaskHelper, DeletingTheDefaultPassesTheFlagToTheFirst) {
  TTaskHelper helper;
  helper.Assign({Task("A", true), Task("B"), Task("C")});
  // Assign left the cursor on A, the default, so B moves up and inherits the flag.
  helper.DeleteCurrent();
  EXPECT_THAT(Names(helper), ElementsAre("B", "C"));
  EXPECT_TRUE(helper.IsDefault());
  EXPECT_EQ(helper.Index(), 0);
  helper.SetIndex(1);
  // Removing C sets the cursor back to 0, so the second call removes B and leaves the list empty.
  helper.DeleteCurrent();
  helper.DeleteCurrent();
  EXPECT_EQ(helper.Count(), 0);
  EXPECT_TRUE(helper.Eof());
}

TEST(TTaskHelper, KindsNamesAndLookUps) {
  TTaskHelper helper;
  TTask shutdown = Task("Z");
  // bsIfNotRunToday is 1, the lowest value that counts as a backup at shutdown.
  shutdown.BackOnShutdown = bsIfNotRunToday;
  helper.Assign({Task("B"), shutdown, Task("D", true), Task("A")});
  // The sorted order is D, A, B, Z: the default leads and Z, the only shutdown task, stands at
  // index 3.
  EXPECT_EQ(helper.IndexOfKind(TTaskHelper::kindBackupOnShutdown), 3);
  EXPECT_EQ(helper.IndexOfKind(TTaskHelper::kindDefault), 0);
  EXPECT_EQ(helper.IndexOfKind(7), -1);
  EXPECT_EQ(helper.FirstOfKind(TTaskHelper::kindBackupOnShutdown).TaskName, "Z");
  EXPECT_EQ(helper.NamesCommaText(), "D<DOMYŚLNE>,A,B,Z");

  helper.SetIndex(2);
  // The marker is ignored in a search, even for Z, which is not the default. The cursor set to 2
  // must survive these searches.
  EXPECT_EQ(helper.IndexOf("z<DOMYŚLNE>"), 3);
  EXPECT_TRUE(helper.Exists("a"));
  EXPECT_FALSE(helper.Exists("Q"));
  EXPECT_EQ(helper.Index(), 2);

  // A's BackOnShutdown is 0, so FirstOfKind has no task to return and must raise, where
  // IndexOfKind would give -1.
  helper.Assign({Task("A")});
  try {
    helper.FirstOfKind(TTaskHelper::kindBackupOnShutdown);
    FAIL();
  } catch (const ETaskHelperNotFound& e) {
    EXPECT_STREQ(e.what(), "Brak określonego zadania.");
  }
}

}  // namespace
}  // namespace vtx
