/*
 * Checks the restore browser's contents in two ways. The browsing tests run against a fixed list
 * from Fixture and compare whole rows, paths and masks. The others write real ZIP archives into a
 * temporary folder, build their contents through BuildArchiveContents and look at the records, the
 * archives read and the questions asked, which RecordingBroker collects. The ArchiveContentsChain
 * fixture supplies a full archive and two incrementals whose blind entries point back along the
 * chain; one test carries the chosen rows on through RunRestore to the files on disk.
 */
#include "server/restore/archive_contents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <stop_token>

#include "base/date_time.h"
#include "common/archive/zip_writer.h"
#include "common/memory_stream.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"
#include "server/restore/chain_restore.h"
#include "server/restore/restore_test_support.h"

namespace vtx {
namespace {

using vtx::testing::Item;
using vtx::testing::TempFolder;
using vtx::testing::WriteZip;

using vtx::testing::kDay1;
using vtx::testing::kDay2;
using vtx::testing::kDay3;

// --- browsing a fixed list -----------------------------------------------------------------

TFileDescriptionList Fixture() {
  TFileDescriptionList list;
  // Each record goes in where Find says it belongs, so the calls below may come in any order and
  // the list still ends up sorted.
  auto add = [&](const std::string& name, uint32_t time, uint64_t size) {
    size_t index = 0;
    list.Find(name, index);
    list.Insert(index, {name, time, size});
  };
  add("/home/", kDay1, 0);
  add("/home/jan/", kDay1, 0);
  // Two names that differ only in case: they must stay two files, with the capital first in byte
  // order.
  add("/home/jan/a.txt", kDay2, 10);
  add("/home/jan/A.txt", kDay1, 11);
  add("/home/jan/.bashrc", kDay1, 12);
  add("/home/jan/Makefile", kDay1, 13);
  // "Sub" has no record of its own, so its row can come only from this file.
  add("/home/jan/Sub/c.txt", kDay3, 14);
  add("/home/jan/co?", kDay1, 15);  // a real name ending with "?"
  // Three pieces of one file, 100 + 200 + 50 = 350 bytes. The newest time sits on the middle
  // piece, so taking the first or the last one would show.
  add("/srv/big.iso/00000001?", kDay1, 100);
  add("/srv/big.iso/00000002?", kDay3, 200);
  add("/srv/big.iso/00000003?", kDay2, 50);
  add("/$/zły/x.txt", kDay1, 1);
  return list;
}

// Rows carry Unix seconds while the fixture is written in DOS times; this converts the expected
// values.
int64_t T(uint32_t dos) {
  return DosTimeToUnix(dos);
}

// Covers the root, where there is no ".." and children are drives; a folder with mixed children; a
// fragmented file; and a folder that does not exist, which gives just "..". At the root "home" has
// the time of kDay3 because of Sub/c.txt two levels down, not the kDay1 of its own record.
TEST(ArchiveContentsBrowse, ShowFolderRows) {
  struct Case {
    std::string folder;
    std::vector<ContentsRow> rows;
  } cases[] = {
      {"/",
       {{RowKind::kDrive, "$", "", kDriveSize, T(kDay1), false},
        {RowKind::kDrive, "home", "", kDriveSize, T(kDay3), false},
        {RowKind::kDrive, "srv", "", kDriveSize, T(kDay3), false}}},
      {"/home/jan/",
       {{RowKind::kUp, "..", "", kUpSize, 0, false},
        {RowKind::kFile, ".bashrc", "", 12, T(kDay1), false},
        {RowKind::kFile, "A", "txt", 11, T(kDay1), false},
        {RowKind::kFile, "Makefile", "", 13, T(kDay1), false},
        {RowKind::kFolder, "Sub", "", kFolderSize, T(kDay3), false},
        {RowKind::kFile, "a", "txt", 10, T(kDay2), false},
        {RowKind::kFile, "co?", "", 15, T(kDay1), false}}},
      {"/srv/",
       {{RowKind::kUp, "..", "", kUpSize, 0, false},
        {RowKind::kFile, "big", "iso", 350, T(kDay3), true}}},
      {"/nic/", {{RowKind::kUp, "..", "", kUpSize, 0, false}}},
  };
  TFileDescriptionList list = Fixture();
  for (const Case& c : cases) EXPECT_EQ(ShowFolder(list, c.folder), c.rows) << c.folder;
}

// Includes going up from the root, a search result opened from an unrelated folder, a folder with
// a dot in its name, and a file, which leaves the folder as it was.
TEST(ArchiveContentsBrowse, OpeningFolders) {
  struct Case {
    std::string folder;
    ContentsRow row;
    std::string opened;
  } cases[] = {
      {"/", {RowKind::kDrive, "home", "", kDriveSize, 0, false}, "/home/"},
      {"/home/", {RowKind::kFolder, "jan", "", kFolderSize, 0, false}, "/home/jan/"},
      {"/home/jan/", {RowKind::kUp, "..", "", kUpSize, 0, false}, "/home/"},
      {"/home/", {RowKind::kUp, "..", "", kUpSize, 0, false}, "/"},
      {"/", {RowKind::kUp, "..", "", kUpSize, 0, false}, "/"},
      {"/", {RowKind::kFolder, "/home/jan/Sub", "", kFolderSize, 0, false}, "/home/jan/Sub/"},
      {"/home/", {RowKind::kFolder, "lib.d", "d", kFolderSize, 0, false}, "/home/lib.d/"},
      {"/home/", {RowKind::kFile, "a", "txt", 1, 0, false}, "/home/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OpenFolder(c.folder, c.row), c.opened) << c.folder << " + " << c.row.name;
  // The steps go a, b, back to a, back to the root, a third ".." that has nothing left to remove,
  // then c.
  EXPECT_EQ(NormalizeFolder("/a/./b/../../../c"), "/c/");
}

// Searching "jan" finds what lies below the folder too, because the whole path is matched.
// "/home/jan" shows kDay1, the time of its own record, unlike in ShowFolder, and "Sub" gets no row
// since it has no record.
TEST(ArchiveContentsBrowse, SearchMergesFragmentsAndIgnoresCase) {
  TFileDescriptionList list = Fixture();
  struct Case {
    std::string text;
    std::vector<ContentsRow> rows;
  } cases[] = {
      {"a.TXT",
       {{RowKind::kFile, "/home/jan/A", "txt", 11, T(kDay1), false},
        {RowKind::kFile, "/home/jan/a", "txt", 10, T(kDay2), false}}},
      {"big", {{RowKind::kFile, "/srv/big", "iso", 350, T(kDay3), true}}},
      {"jan",
       {{RowKind::kFolder, "/home/jan", "", kFolderSize, T(kDay1), false},
        {RowKind::kFile, "/home/jan/.bashrc", "", 12, T(kDay1), false},
        {RowKind::kFile, "/home/jan/A", "txt", 11, T(kDay1), false},
        {RowKind::kFile, "/home/jan/Makefile", "", 13, T(kDay1), false},
        {RowKind::kFile, "/home/jan/Sub/c", "txt", 14, T(kDay3), false},
        {RowKind::kFile, "/home/jan/a", "txt", 10, T(kDay2), false},
        {RowKind::kFile, "/home/jan/co?", "", 15, T(kDay1), false}}},
      {"brak", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SearchContents(list, c.text), c.rows) << c.text;
}

// The first case chooses a.txt twice and ".." once: the mask appears once and ".." adds none. The
// last one mixes search results, whose full paths must not have the folder put in front.
TEST(ArchiveContentsBrowse, RestoreMasksOfChosenRows) {
  struct Case {
    std::string folder;
    std::vector<ContentsRow> rows;
    std::vector<std::string> masks;
  } cases[] = {
      {"/home/jan/",
       {{RowKind::kUp, "..", "", kUpSize, 0, false},
        {RowKind::kFile, "a", "txt", 1, 0, false},
        {RowKind::kFile, "Makefile", "", 1, 0, false},
        {RowKind::kFolder, "Sub", "", kFolderSize, 0, false},
        {RowKind::kFile, "a", "txt", 1, 0, false}},
       // Names in the order people read them, without regard to case.
       {"home/jan/a.txt", "home/jan/Makefile", "home/jan/Sub/*"}},
      {"/srv/", {{RowKind::kFile, "big", "iso", 350, 0, true}}, {"srv/big.iso/????????"}},
      {"/", {{RowKind::kDrive, "home", "", kDriveSize, 0, false}}, {"home/*"}},
      {"/", {{RowKind::kDrive, "$", "", kDriveSize, 0, false}}, {"/*"}},
      {"/",
       {{RowKind::kFolder, "/home/jan/Sub", "", kFolderSize, 0, false},
        {RowKind::kFile, "/home/jan/a", "txt", 1, 0, false}},
       {"home/jan/a.txt", "home/jan/Sub/*"}},
  };
  for (const Case& c : cases) EXPECT_EQ(RestoreMasks(c.folder, c.rows), c.masks) << c.folder;
}

// --- contents of real archives ---------------------------------------------------------------

// Records every question and answers from a script (then Yes).
class RecordingBroker : public QuestionBroker {
 public:
  // Once the script runs out the answer is Yes, so a test that gives no script has the build go on
  // and ask about each missing file.
  explicit RecordingBroker(std::vector<Answer> answers = {}) : answers_(std::move(answers)) {}
  Answer Ask(const Question& question) override {
    asked.push_back(question);
    return asked.size() <= answers_.size() ? answers_[asked.size() - 1] : Answer::kYes;
  }
  std::vector<Question> asked;

 private:
  std::vector<Answer> answers_;
};

// Turns the list into a map from name to time and size, so a test can compare it whole or look up
// one file.
std::map<std::string, std::pair<uint64_t, uint64_t>> Records(const TFileDescriptionList& list) {
  std::map<std::string, std::pair<uint64_t, uint64_t>> out;
  for (size_t i = 0; i < list.Count(); ++i)
    out[list.At(i).name] = {list.At(i).time, list.At(i).size};
  return out;
}

// A full archive F and the incrementals D1 and D2 of one task.
class ArchiveContentsChain : public ::testing::Test {
 protected:
  // The archives are laid out so that the entries resolve at different depths. From second_,
  // a.txt, n1.txt and piece 2 find their data in first_, while b.txt and piece 1 are blind there
  // as well and need full_. In the entries, true marks a blind one and the number after it a piece
  // of a fragmented file.
  void SetUp() override {
    WriteZip(full_, {{"home/jan/", "", kDay1},
                     {"home/jan/a.txt", "aaaa", kDay1},
                     {"home/jan/b.txt", "bbbbbb", kDay1},
                     {"srv/big.iso/00000001", "1111", kDay1, false, 1},
                     {"srv/big.iso/00000002", "22", kDay1, false, 2}});
    WriteZip(first_, {{"home/jan/", "", kDay1},
                      {"home/jan/a.txt", "AAAAAAA", kDay2},
                      {"home/jan/b.txt", "", 0, true},
                      {"home/jan/n1.txt", "nowy", kDay2},
                      {"srv/big.iso/00000001", "", 0, true, 1},
                      {"srv/big.iso/00000002", "33", kDay2, false, 2}});
    WriteZip(second_, {{"home/jan/", "", kDay1},
                       {"home/jan/a.txt", "", 0, true},
                       {"home/jan/b.txt", "", 0, true},
                       {"home/jan/n1.txt", "", 0, true},
                       {"home/jan/n2.txt", "xy", kDay3},
                       {"srv/big.iso/00000001", "", 0, true, 1},
                       {"srv/big.iso/00000002", "", 0, true, 2}});
  }

  // Paths must be given newest first, as ArchiveChain returns them; this helper does not sort.
  std::vector<RestoreArchive> Chain(const std::vector<std::string>& paths) {
    std::vector<RestoreArchive> chain;
    for (const auto& p : paths) chain.push_back({p, "ZAD", 0});
    return chain;
  }

  // Must be declared before the paths, whose initialisers use it: members are initialised in the
  // order of declaration.
  TempFolder dir_;
  std::string full_ = dir_ / "(ZAD)20261201vtx120000000.zip";
  std::string first_ = dir_ / "(ZAD)20261202vtx120000000.zip";
  std::string second_ = dir_ / "(ZAD)20261203vtx120000000.zip";
};

// The sizes tell which archive each record was filled from: a.txt has 7 bytes from first_, not the
// 4 in full_, while b.txt has 6 from full_. Piece 1 comes from full_ and piece 2 from first_, so
// pieces of one file are resolved separately. All three archives are read because first_ still has
// blind entries.
TEST_F(ArchiveContentsChain, TheNewestTakesBlindEntriesFromTheOlderOnes) {
  RecordingBroker broker;
  ContentsEvents events;
  events.questions = &broker;
  ArchiveContents c = BuildArchiveContents(Chain({second_, first_, full_}), events);
  using P = std::pair<uint64_t, uint64_t>;
  std::map<std::string, P> expected = {{"/home/jan/", P(kDay1, 0)},
                                       {"/home/jan/a.txt", P(kDay2, 7)},
                                       {"/home/jan/b.txt", P(kDay1, 6)},
                                       {"/home/jan/n1.txt", P(kDay2, 4)},
                                       {"/home/jan/n2.txt", P(kDay3, 2)},
                                       {"/srv/big.iso/00000001?", P(kDay1, 4)},
                                       {"/srv/big.iso/00000002?", P(kDay2, 2)}};
  EXPECT_EQ(Records(c.records), expected);
  EXPECT_EQ(c.read, (std::vector<std::string>{second_, first_, full_}));
  EXPECT_TRUE(broker.asked.empty());
}

// With no blind entry met, the count of records is simply the five entries written, the two pieces
// counted apart.
TEST_F(ArchiveContentsChain, AFullArchiveNeedsNoOlderOne) {
  ContentsEvents events;
  ArchiveContents c = BuildArchiveContents(Chain({full_}), events);
  EXPECT_EQ(c.read, std::vector<std::string>{full_});
  EXPECT_EQ(c.records.Count(), 5u);
}

// Without first_ the chain is second_ and full_. Of the five blind entries in second_, four have
// data in full_; n1.txt was new in first_, so it is the one asked about and removed. Seven entries
// less one leaves six records.
TEST_F(ArchiveContentsChain, ADeletedMiddleArchiveIsAskedAboutAndItsFilesLeaveTheList) {
  ASSERT_TRUE(fs::DeleteFile(first_));
  RecordingBroker broker;
  ContentsEvents events;
  events.questions = &broker;
  ArchiveContents c = BuildArchiveContents(Chain({second_, full_}), events);
  ASSERT_EQ(broker.asked.size(), 1u);
  EXPECT_EQ(broker.asked[0].title, "Niekompletne archiwum");
  EXPECT_EQ(broker.asked[0].text,
            "Wybrane archiwum różnicowe " + second_ +
                " jest niekompletne.\r\nNie odnaleziono pliku: /home/jan/n1.txt\r\n"
                "Prawdopodobnie jedno z wcześniejszych archiwów, do którego odwołuje się \r\n"
                "wybrane archiwum, zostało usunięte z dysku lub przeniesione w inne miejsce."
                "\r\n\r\nCzy informować o innych brakujących plikach ?");
  auto records = Records(c.records);
  EXPECT_FALSE(records.count("/home/jan/n1.txt"));
  EXPECT_EQ(records.at("/home/jan/a.txt"), std::make_pair(uint64_t{kDay1}, uint64_t{4}));
  EXPECT_EQ(records.size(), 6u);
}

// With both older archives deleted, five records stay blind, yet one question is asked: an answer
// other than Yes ends the asking while the removal goes on. The chain still names the deleted
// files, so this also shows that an archive that cannot be opened does not end the build.
TEST_F(ArchiveContentsChain, QuestionsAboutMissingFilesStopUnlessTheAnswerIsYes) {
  ASSERT_TRUE(fs::DeleteFile(first_));
  ASSERT_TRUE(fs::DeleteFile(full_));
  for (Answer first : {Answer::kNo, Answer::kNoAnswer}) {
    RecordingBroker broker({first});
    ContentsEvents events;
    events.questions = &broker;
    ArchiveContents c = BuildArchiveContents(Chain({second_, first_, full_}), events);
    EXPECT_EQ(broker.asked.size(), 1u);
    // Only the folder and the file with data are left.
    EXPECT_EQ(c.records.Count(), 2u);
  }
}

// The walk must pass over first_ and reach full_, so a.txt gets the 4 bytes stored there. The
// damage goes to the report callback and asks nothing; the single question is about n1.txt.
TEST_F(ArchiveContentsChain, ADamagedOlderArchiveIsReportedAndSkipped) {
  // Overwrites the archive with plain text, so the file exists but is no ZIP.
  std::ofstream(first_, std::ios::binary | std::ios::trunc) << "to nie jest archiwum";
  std::vector<std::pair<std::string, std::string>> reports;
  RecordingBroker broker;
  ContentsEvents events;
  events.questions = &broker;
  events.report = [&](const std::string& title, const std::string& text) {
    reports.emplace_back(title, text);
  };
  ArchiveContents c = BuildArchiveContents(Chain({second_, first_, full_}), events);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::make_pair(std::string("Błąd podczas budowania listy plików"),
                                       "Archiwum " + first_ + " jest uszkodzone"));
  // The damaged archive is listed as read too, in its place in the chain.
  EXPECT_EQ(c.read, (std::vector<std::string>{second_, first_, full_}));
  auto records = Records(c.records);
  EXPECT_EQ(records.at("/home/jan/a.txt"), std::make_pair(uint64_t{kDay1}, uint64_t{4}));
  EXPECT_FALSE(records.count("/home/jan/n1.txt"));
  EXPECT_EQ(broker.asked.size(), 1u);  // n1.txt only
}

// The second list renames stored entries, which leaves x, x, y, y, z in the archive. Yes asks at
// both duplicates and keeps three names. No stops at the first duplicate, with just x taken. No
// answer asks once, then skips the second duplicate silently and also keeps three.
TEST(ArchiveContentsDuplicates, ADuplicatePathAsksAndTheAnswerDecides) {
  TempFolder dir;
  std::string zip = dir / "(ZAD)20261201vtx120000000.zip";
  WriteZip(
      zip,
      {{"a/x.txt", "1"}, {"a/q.txt", "22"}, {"a/y.txt", "3"}, {"a/w.txt", "4"}, {"a/z.txt", "5"}},
      {{"a/q.txt", "a/x.txt"}, {"a/w.txt", "a/y.txt"}});
  struct Case {
    Answer answer;
    size_t questions;
    size_t records;
  } cases[] = {{Answer::kYes, 2, 3}, {Answer::kNo, 1, 1}, {Answer::kNoAnswer, 1, 3}};
  for (const Case& c : cases) {
    // Two answers are scripted because the Yes case asks twice; without the second the broker
    // would fall back to its default.
    RecordingBroker broker({c.answer, c.answer});
    ContentsEvents events;
    events.questions = &broker;
    ArchiveContents contents = BuildArchiveContents({{zip, "ZAD", 0}}, events);
    EXPECT_EQ(broker.asked.size(), c.questions) << static_cast<int>(c.answer);
    EXPECT_EQ(contents.records.Count(), c.records) << static_cast<int>(c.answer);
    // Guards the two lines below, which read the first question.
    ASSERT_FALSE(broker.asked.empty());
    EXPECT_EQ(broker.asked[0].title, "Uszkodzone archiwum");
    EXPECT_EQ(broker.asked[0].text, "Archiwum " + zip +
                                        " jest uszkodzone. Zawiera zdublowany zapis dotyczący "
                                        "pliku /a/x.txt.\r\n\r\nCzy kontynuować ?");
  }
}

// The callback says cancelled from the start, so the build ends before the first archive is
// opened.
TEST_F(ArchiveContentsChain, ACancelledBuildLeavesNothing) {
  ContentsEvents events;
  events.cancelled = [] { return true; };
  ArchiveContents c = BuildArchiveContents(Chain({second_, first_, full_}), events);
  EXPECT_TRUE(c.cancelled);
  EXPECT_EQ(c.records.Count(), 0u);
}

// Rows chosen in the browser, turned into masks, restore exactly those files.
TEST_F(ArchiveContentsChain, MasksOfChosenRowsRestoreExactlyThoseFiles) {
  // Replaces second_ with one that has near misses: "Subway.txt" beside the folder "Sub", and
  // "big.iso.txt" beside the fragmented "big.iso". A mask that was too wide would restore them and
  // the final comparison would fail.
  WriteZip(second_, {{"home/jan/", "", kDay1},
                     {"home/jan/a.txt", "", 0, true},
                     {"home/jan/b.txt", "", 0, true},
                     {"home/jan/n1.txt", "", 0, true},
                     {"home/jan/Sub/c.txt", "ccc", kDay3},
                     {"home/jan/Sub/d/e.txt", "eee", kDay3},
                     {"home/jan/Subway.txt", "nie", kDay3},
                     {"srv/big.iso/00000001", "", 0, true, 1},
                     {"srv/big.iso/00000002", "", 0, true, 2},
                     {"srv/big.iso.txt", "nie", kDay3}});
  ContentsEvents events;
  std::vector<RestoreArchive> chain = Chain({second_, first_, full_});
  ArchiveContents c = BuildArchiveContents(chain, events);
  // Picks rows by the name a user sees, joining name and extension again. Comparing the joined
  // name keeps "big.iso" apart from "big.iso.txt", whose row is named "big.iso" with extension
  // "txt".
  auto pick = [&](const std::string& folder, const std::vector<std::string>& names) {
    std::vector<ContentsRow> chosen;
    for (const ContentsRow& row : ShowFolder(c.records, folder))
      for (const std::string& n : names)
        if (row.name + (row.extension.empty() ? "" : "." + row.extension) == n)
          chosen.push_back(row);
    // Catches a name that matched no row, which would otherwise just give fewer masks.
    EXPECT_EQ(chosen.size(), names.size()) << folder;
    return RestoreMasks(folder, chosen);
  };
  RestoreRequest request;
  request.chain = chain;
  // ".." is chosen on purpose: it counts as a row here but must add no mask.
  request.masks = pick("/home/jan/", {"a.txt", "Sub", ".."});
  for (const std::string& m : pick("/srv/", {"big.iso"})) request.masks.push_back(m);
  TempFolder target;
  request.base_folder = target.Path();
  RestoreResult result = RunRestore(request, RestoreEvents{});
  EXPECT_TRUE(result.Complete());
  std::map<std::string, std::string> restored;
  // Collects the restored tree as relative path and content. It is a std::function because a
  // lambda held in auto could not call itself by name.
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& path,
                                                                         const std::string& rel) {
    for (const auto& e : fs::ListFolder(path)) {
      if (e.status.is_folder) {
        walk(path + "/" + e.name, rel + e.name + "/");
      } else {
        std::ifstream in(path + "/" + e.name, std::ios::binary);
        restored[rel + e.name] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
  };
  walk(target.Path(), "");
  // Contents come from three archives: the files under Sub from second_, a.txt from first_, and
  // big.iso joined from "1111" in full_ and "33" in first_.
  EXPECT_EQ(restored, (std::map<std::string, std::string>{{"home/jan/Sub/c.txt", "ccc"},
                                                          {"home/jan/Sub/d/e.txt", "eee"},
                                                          {"home/jan/a.txt", "AAAAAAA"},
                                                          {"srv/big.iso", "111133"}}));
}

// The list holds a full, an incremental and a delta archive, then one that is never written, then
// the full one again, to show that a failure in the middle does not end the check.
TEST(ArchiveContentsTypes, EachArchiveGetsItsTypeAndAStopEndsTheCheck) {
  TempFolder dir;
  std::vector<RestoreArchive> list = {{dir / "pelne.zip", "Z", 0},
                                      {dir / "roznicowe.zip", "Z", 0},
                                      {dir / "delta.zip", "Z", 0},
                                      {dir / "brak.zip", "Z", 0},
                                      {dir / "pelne.zip", "Z", 0}};
  WriteZip(list[0].path, {{"a.txt", "a"}});
  WriteZip(list[1].path, {{"a.txt", "", 0, true}});
  WriteZip(list[2].path, {{"a.txt", "", 0, true}, {"b/00000001", "", 0, true, 1}});
  std::vector<std::pair<size_t, int>> seen;
  std::stop_source stop;
  std::vector<int> types = CheckArchiveTypes(
      list, stop.get_token(), [&](size_t row, int type) { seen.emplace_back(row, type); });
  EXPECT_EQ(types,
            (std::vector<int>{kTypeFull, kTypeIncremental, kTypeDelta, kTypeUnknown, kTypeFull}));
  // Four calls for five archives: the missing one stays unknown and is not handed out.
  EXPECT_EQ(seen.size(), 4u);

  seen.clear();
  types = CheckArchiveTypes(list, stop.get_token(), [&](size_t row, int type) {
    seen.emplace_back(row, type);
    // Requested from inside the callback, after row 1 has its type. The loop sees it before row 2,
    // so the remaining archives stay at 0, the unknown type, though row 4 could be read.
    if (row == 1) stop.request_stop();
  });
  EXPECT_EQ(types, (std::vector<int>{kTypeFull, kTypeIncremental, 0, 0, 0}));
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace vtx
