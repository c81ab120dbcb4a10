/*
 * Checks the record list of earlier backups, the decision whether a file may be stored without its
 * data, and the text listing of folders. Records enter a list at the place Find reports, which
 * keeps names in byte order; the decision tests then look an archive entry up in such a list and
 * compare time, size and, for fragments, a checksum. Clocks are passed in, so results do not hang
 * on the season in which the tests run. The exceptions are the system clock test, which switches
 * the process time zone, and the folder tests, which read the real disk.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "base/errors.h"
#include "common/archive/archive_test_support.h"
#include "common/archive/blind_decision.h"
#include "common/archive/file_list.h"
#include "common/archive/folder_listing.h"
#include "common/archive/vtw_stream.h"
#include "common/archive/zip_writer.h"
#include "common/memory_stream.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

// The default time of 1 keeps a record from counting as blind, since that takes a time of 0 as
// well as a size of 0.
TFileDescription Record(const std::string& name, TFileTime time = 1, uint64_t size = 0) {
  return {name, time, size};
}

// Builds a list from records in arbitrary order. For a missing name Find returns the position
// where it belongs, so inserting there keeps the list sorted. The result of Find is ignored, hence
// a repeated name would go in twice.
TFileDescriptionList ListOf(std::vector<TFileDescription> records) {
  TFileDescriptionList list;
  for (auto& r : records) {
    size_t index = 0;
    list.Find(r.name, index);
    list.Insert(index, r);
  }
  return list;
}

TEST(FileDescriptionList, ComparesFoldingOnlyAsciiLetters) {
  EXPECT_EQ(CompareText("c\\dane\\A.txt", "C\\Dane\\a.txt"), 0);
  // Letters outside ASCII are compared by their bytes, so the two cases of this letter count as
  // different names.
  EXPECT_NE(CompareText("C\\Dane\\Ä.txt", "C\\Dane\\ä.txt"), 0);
  EXPECT_LT(CompareText("abc", "abcd"), 0);
  EXPECT_GT(CompareText("abd", "ABC"), 0);
  // Letters fold to upper case: '_' (0x5F) sorts after 'Z' (0x5A) even against a small 'z'.
  EXPECT_GT(CompareText("a_", "az"), 0);
}

// Unlike CompareText, the list order does not fold case: upper-case letters (0x41 to 0x5A) come
// before lower-case ones (0x61 to 0x7A), which puts "C" ahead of "b".
TEST(FileDescriptionList, KeepsNamesInByteOrderAndChecksIndexes) {
  TFileDescriptionList list = ListOf({Record("b"), Record("A"), Record("c\\x"), Record("C")});
  ASSERT_EQ(list.Count(), 4u);
  EXPECT_EQ(list.At(0).name, "A");
  EXPECT_EQ(list.At(1).name, "C");
  EXPECT_EQ(list.At(2).name, "b");
  EXPECT_EQ(list.At(3).name, "c\\x");
  // Starts from a useless value to show that Find sets the index for missing names too. "B"
  // belongs between "A" and "C", so it gives 1; "bb" follows "b" and precedes "c\\x", so it gives
  // 3.
  size_t index = 99;
  EXPECT_TRUE(list.Find("b", index));
  EXPECT_EQ(index, 2u);
  EXPECT_FALSE(list.Find("B", index));
  EXPECT_EQ(index, 1u);
  EXPECT_FALSE(list.Find("bb", index));
  EXPECT_EQ(index, 3u);
  // With four records the last valid index is 3. Insert also accepts 4, which appends, so its
  // first bad index is 5.
  std::vector<std::function<void()>> bad_calls = {
      [&] { list.Get(4); }, [&] { list.Put(4, Record("x")); }, [&] { list.Delete(4); },
      [&] { list.Insert(5, Record("x")); }};
  for (const auto& bad : bad_calls) {
    try {
      bad();
      ADD_FAILURE() << "no error";
    } catch (const EVTXBase& e) {
      EXPECT_STREQ(e.what(), "Wartosc spoza zakresu");
    }
  }
  // Merging adds sizes and keeps the larger time: 0 + 7 + 3 gives 10, and the second merge with
  // time 20 leaves 50 in place.
  list.Merge(1, {"b", 50, 7});
  list.Merge(1, {"b", 20, 3});
  EXPECT_EQ(list.At(1).size, 10u);
  EXPECT_EQ(list.At(1).time, 50u);
}

TEST(FileDescriptionList, GrowsInTheListsSteps) {
  TFileDescriptionList list;
  std::vector<size_t> capacities;
  for (int i = 0; i < 100; ++i) {
    list.Insert(list.Count(), Record("n" + std::to_string(1000 + i)));
    if (capacities.empty() || capacities.back() != list.Capacity())
      capacities.push_back(list.Capacity());
  }
  // Capacity rises by 4 up to 12, by 16 up to 76, and then by a quarter rounded down: 76 + 19 = 95
  // and 95 + 23 = 118. A hundred insertions are enough to pass 95 and show the second of the
  // quarter steps.
  EXPECT_EQ(capacities, (std::vector<size_t>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
}

// FindWithHint takes its guess in the same variable that receives the result, and a wrong guess
// may cost time but must not change the answer.
TEST(FileDescriptionList, HintedLookupsAgreeWithPlainOnes) {
  TFileDescriptionList list;
  for (int i = 0; i < 200; i += 2)
    list.Insert(list.Count(), Record("f" + std::to_string(1000 + i)));
  size_t guess = 0;
  for (int i = 0; i < 220; ++i) {
    // 37 and 220 share no factor, so the 220 rounds ask for each number from 0 to 219 once, in
    // scattered order. The list holds the even numbers below 200, so odd ones fall into gaps and
    // those from 200 up lie past the end.
    std::string name = "f" + std::to_string(1000 + (i * 37) % 220);
    size_t plain = 0, hinted = guess;
    bool found = list.Find(name, plain);
    EXPECT_EQ(list.FindWithHint(name, hinted), found) << name;
    EXPECT_EQ(hinted, plain) << name;
    // The remainder by Count() + 1 lets the guess run from 0 to Count() itself, so the position
    // just past the last record is tried as a hint too.
    guess = (i * 13) % (list.Count() + 1);
  }
  size_t at_end = list.Count();
  EXPECT_FALSE(list.FindWithHint("zzz", at_end));
  EXPECT_EQ(at_end, list.Count());
}

TEST(FileDescriptionList, SerialisedFormRoundTripsAndCutRecordsEndTheLoad) {
  TFileDescriptionList list = ListOf({{"C\\Dane\\a.txt", 0x0123456789ABCDEFULL, 42},
                                      {"C\\Dane\\", 7, 0},
                                      {"C\\Dane\\big\\00000001", 9, (0xBEEFULL << 32) | 1000}});
  std::vector<uint8_t> bytes = list.SaveToBytes();
  // Each record takes 20 fixed bytes plus its name without a terminator; the three names are 7, 12
  // and 19 bytes long.
  ASSERT_EQ(bytes.size(), 3 * 20 + 7 + 12 + 19u);
  EXPECT_EQ(bytes[0], 7);  // "C\\Dane\\" sorts first
  TFileDescriptionList back;
  back.LoadFromBuffer(bytes);
  ASSERT_EQ(back.Count(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back.At(i).name, list.At(i).name);
    EXPECT_EQ(back.At(i).time, list.At(i).time);
    EXPECT_EQ(back.At(i).size, list.At(i).size);
  }
  // Cuts the data at each possible length. The first record ends at 20 + 7 = 27 and the second at
  // 27 + 20 + 12 = 59, so a cut at 58 must yield one record and a cut at 59 two. A partly read
  // record is dropped and the complete ones before it stay.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    TFileDescriptionList part;
    part.LoadFromBuffer(std::span(bytes.data(), cut));
    size_t complete = cut >= 59 ? 2 : cut >= 27 ? 1 : 0;
    EXPECT_EQ(part.Count(), complete) << cut;
  }
  // The name length, read low byte first, claims 0x7FFFFFFF bytes while two follow. It has to be
  // checked against what is left before memory is taken or read.
  std::vector<uint8_t> hostile = {0xFF, 0xFF, 0xFF, 0x7F, 'x', 'y'};
  TFileDescriptionList none;
  none.LoadFromBuffer(hostile);
  EXPECT_EQ(none.Count(), 0u);
  // Here the length is 0xFFFFFFFE. Added to the 20 fixed bytes in 32 bits it would wrap to 18,
  // which seems to fit the 20 bytes present, so the check must not rest on such a sum.
  hostile = {0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  none.LoadFromBuffer(hostile);
  EXPECT_EQ(none.Count(), 0u);
  none.LoadFromBuffer({});
  EXPECT_EQ(none.Count(), 0u);
}

// Written record by record in the given order, as an older list may come sorted without regard
// to case.
std::vector<uint8_t> BytesInGivenOrder(const std::vector<TFileDescription>& records) {
  TFileDescriptionList list;
  // Appending at Count() bypasses Find, so the bytes keep the given order even where it is not the
  // list's own.
  for (const auto& r : records) list.Insert(list.Count(), r);
  return list.SaveToBytes();
}

// Byte order would put "B.txt" and "D.txt" before "a.txt", and "c_" before "cz". Loading must
// therefore not take the order of the data for granted, or lookups that depend on byte order would
// miss names. Comparing times shows that each name kept its own record.
TEST(FileDescriptionList, ListInCaseFoldedOrderLoadsAndFindsEveryName) {
  const std::vector<TFileDescription> folded_order = {
      {"C\\Dane\\", 1, 0},        {"C\\Dane\\a.txt", 2, 20}, {"C\\Dane\\B.txt", 3, 30},
      {"C\\Dane\\cz.txt", 4, 40}, {"C\\Dane\\c_\\", 5, 0},   {"C\\Dane\\D.txt", 6, 60}};
  TFileDescriptionList list;
  list.LoadFromBuffer(BytesInGivenOrder(folded_order));
  ASSERT_EQ(list.Count(), folded_order.size());
  for (const auto& r : folded_order) {
    size_t index = 0;
    ASSERT_TRUE(list.Find(r.name, index)) << r.name;
    EXPECT_EQ(list.At(index).time, r.time) << r.name;
  }
}

// Sizes are equal, so the time alone tells which of the two records a lookup returned.
TEST(FileDescriptionList, NamesDifferingOnlyInCaseAreTwoRecords) {
  const TFileTime earlier = UnixToFileTime(1'700'000'000);
  const TFileTime later = earlier + 10 * kOneHourFileTime;
  // Built the way the server adds an archive's entries: a name already there is not added.
  TFileDescriptionList list =
      ListOf({{"home\\jan\\A.txt", later, 5}, {"home\\jan\\a.txt", earlier, 5}});
  ASSERT_EQ(list.Count(), 2u);
  size_t index = 0;
  ASSERT_TRUE(list.Find("home\\jan\\a.txt", index));
  EXPECT_EQ(list.At(index).time, earlier);
  ASSERT_TRUE(list.Find("home\\jan\\A.txt", index));
  EXPECT_EQ(list.At(index).time, later);
}

// Bits 32 to 47 of the size hold a fragment's check value and do not count towards blindness. Bit
// 48, set by 0x10000 shifted by 32, is outside that field and does count.
TEST(FileDescriptionList, BlindRecordsIgnoreTheFragmentCheckValue) {
  EXPECT_TRUE(Record("a", 0, 0).IsBlind());
  EXPECT_TRUE(Record("a", 0, 0xBEEFULL << 32).IsBlind());
  EXPECT_FALSE(Record("a", 0, 1).IsBlind());
  EXPECT_FALSE(Record("a", 0, 0x10000ULL << 32).IsBlind());
  EXPECT_FALSE(Record("a", 5, 0).IsBlind());
}

TEST(Crc16, IsTheModbusVariantAndNeverZero) {
  Crc16 crc;
  std::string check = "123456789";
  crc.Update({reinterpret_cast<const uint8_t*>(check.data()), check.size()});
  EXPECT_EQ(crc.Value(), 0x4B37);
  // The CRC is appended low byte first, which brings the remainder to 0; Value() then reports
  // 0xFFFF in place of 0.
  uint8_t tail[] = {0x37, 0x4B};  // appending the CRC gives a remainder of 0
  crc.Update(tail);
  EXPECT_EQ(crc.Value(), 0xFFFF);
}

// Answers with fixed values, so a test can pick the season and the moment of the change. An empty
// start stands for a zone without a change to summer time this year.
class FakeClock : public IDaylightSavingClock {
 public:
  FakeClock(bool dst, std::optional<TFileTime> start) : dst_(dst), start_(start) {}
  bool InDaylightSavingNow() const override { return dst_; }
  std::optional<TFileTime> ThisYearsDaylightSavingStart() const override { return start_; }

 private:
  bool dst_;
  std::optional<TFileTime> start_;
};

// The first time is the record's and the second the file's. A file no newer than its record is
// unchanged. One that seems exactly an hour newer also passes if it is now summer time and the
// file dates from before this year's change, because the shift alone can explain the hour. The
// limits are strict: a change at t itself does not precede it enough, and one tick more than an
// hour is a real difference.
TEST(BlindDecision, OneHourBackIsUnchangedOnlyBeforeThisYearsChangeWhileInSummerTime) {
  const TFileTime t = UnixToFileTime(1'700'000'000);
  const TFileTime hour_earlier = t - kOneHourFileTime;
  FakeClock summer_after_file(true, t + 1);
  FakeClock summer_before_file(true, t);
  FakeClock winter(false, t + 1);
  FakeClock no_rule(true, std::nullopt);
  EXPECT_TRUE(UnchangedByTime(t, t, winter));
  EXPECT_TRUE(UnchangedByTime(t + 1, t, winter));
  EXPECT_TRUE(UnchangedByTime(hour_earlier, t, summer_after_file));
  EXPECT_FALSE(UnchangedByTime(hour_earlier, t, summer_before_file));
  EXPECT_FALSE(UnchangedByTime(hour_earlier, t, winter));
  EXPECT_FALSE(UnchangedByTime(hour_earlier, t, no_rule));
  EXPECT_FALSE(UnchangedByTime(hour_earlier - 1, t, summer_after_file));
}

// Runs a check under another time zone and puts the old one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = getenv("TZ");
    // Copies the text, because the pointer from getenv may stop being valid once setenv changes
    // the variable.
    if (old) old_ = old;
    // Tells an unset variable from an empty one, so the destructor can remove it instead of
    // leaving it empty.
    had_ = old != nullptr;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new zone; the destructor does the same after putting the old
    // value back.
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(BlindDecision, SystemClockFindsThisYearsChangeToSummerTime) {
  time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  struct tm march31 {};
  march31.tm_year = utc.tm_year;
  march31.tm_mon = 2;
  march31.tm_mday = 31;
  march31.tm_hour = 1;  // the change happens at 01:00 UTC in the European Union
  time_t last_day = timegm(&march31);
  gmtime_r(&last_day, &march31);
  // tm_wday counts days since Sunday, so taking that many days off 31 March gives the month's last
  // Sunday. If the 31st is a Wednesday, tm_wday is 3 and the result is the 28th, still at 01:00
  // UTC.
  time_t last_sunday = last_day - march31.tm_wday * 86400;
  {
    ScopedTimeZone warsaw("Europe/Warsaw");
    auto start = SystemDaylightSavingClock().ThisYearsDaylightSavingStart();
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(*start, UnixToFileTime(last_sunday));
  }
  {
    ScopedTimeZone utc_zone("UTC");
    EXPECT_FALSE(SystemDaylightSavingClock().ThisYearsDaylightSavingStart().has_value());
    EXPECT_FALSE(SystemDaylightSavingClock().InDaylightSavingNow());
  }
}

// One row of the decision table: the record from the earlier backup, the file as it is now, and
// the expected outcome. On input, attributes of 1 mark a fragment; attributes_after is what the
// call should leave there.
struct DecisionCase {
  const char* what;
  uint32_t record_dos;
  uint64_t record_size;
  uint32_t file_dos;
  std::vector<uint8_t> content;
  uint16_t attributes;
  bool blind;
  uint16_t attributes_after;
};

TEST(BlindDecision, DecidesByTimeSizeAndFragmentChecksum) {
  // Packed DOS time: years since 1980 from bit 25, month from bit 21, day from bit 16, hours from
  // bit 11. The newer time is thus one hour later, a gap summer time could excuse, but the clock
  // used below reports winter.
  const uint32_t older = (44u << 25) | (1u << 21) | (1u << 16);
  const uint32_t newer = older + (1u << 11);
  std::vector<uint8_t> content(3000, 'x');
  Crc16 crc;
  crc.Update(content);
  const uint16_t content_crc = crc.Value();
  // A fragment's record keeps the size in the low 32 bits and the content checksum in the 16 bits
  // above them.
  const uint64_t fragment_record = (static_cast<uint64_t>(content_crc) << 32) | 3000;
  const std::vector<DecisionCase> cases = {
      {"same time and size", older, 3000, older, content, 0, true, 0},
      {"same time, other size", older, 2999, older, content, 0, false, 0},
      {"newer file", older, 3000, newer, content, 0, false, 0},
      {"older file than record", newer, 3000, older, content, 0, true, 0},
      {"fragment unchanged by time and size", older, fragment_record, older, content, 1, true,
       content_crc},
      {"fragment newer but same content", older, fragment_record, newer, content, 1, true,
       content_crc},
      {"fragment newer, other content", older, (0x1234ULL << 32) | 3000, newer, content, 1, false,
       content_crc},
  };
  for (const auto& c : cases) {
    TFileDescriptionList list;
    list.Insert(0, {"home\\jan\\a.txt", DosTimeToFileTime(c.record_dos), c.record_size});
    DirItem item;
    item.name = "home/jan/a.txt";
    item.dos_time = c.file_dos;
    item.internal_attributes = c.attributes;
    TMemoryStream source(c.content);
    FakeClock clock(false, std::nullopt);
    // A fragment gets its checksum into the attributes whether or not it is blind, so the next
    // backup can compare it. With a newer time the checksum decides: equal content is blind, other
    // content is stored. A blind result also clears the item's time.
    EXPECT_EQ(ApplyEarlierBackup(list, item, &source, clock), c.blind) << c.what;
    EXPECT_EQ(item.internal_attributes, c.attributes_after) << c.what;
    EXPECT_EQ(item.dos_time == 0, c.blind) << c.what;
  }
}

TEST(BlindDecision, MissingNamesAreStoredAndBlindSourcesAreCutToNothing) {
  TFileDescriptionList list;
  // Records use backslashes while archive entries use slashes, so the lookup has to convert the
  // name. The trailing separator is part of a folder's name.
  list.Insert(0, {"home\\jan\\", DosTimeToFileTime(testing::kSomeDosTime), 0});
  list.Insert(1, {"home\\jan\\a.txt", DosTimeToFileTime(testing::kSomeDosTime), 5});
  FakeClock clock(false, std::nullopt);
  DirItem folder;
  folder.name = "home/jan/";
  folder.dos_time = testing::kSomeDosTime;
  EXPECT_TRUE(ApplyEarlierBackup(list, folder, nullptr, clock));
  DirItem other;
  other.name = "home/jan/b.txt";
  other.dos_time = testing::kSomeDosTime;
  TMemoryStream data(std::vector<uint8_t>(5, 'a'));
  EXPECT_FALSE(ApplyEarlierBackup(list, other, &data, clock));
  DirItem same;
  same.name = "home/jan/a.txt";
  same.dos_time = testing::kSomeDosTime;
  // Chunk size and threshold of 0 leave the stream uncut, as one whole file.
  TVTWStream stream("a", std::make_unique<TMemoryStream>(std::vector<uint8_t>(5, 'a')), 0, 0);
  EXPECT_TRUE(ApplyEarlierBackup(list, same, &stream, clock));
  // A blind file's source must yield no data, and Truncated() tells this apart from a file that
  // really is empty.
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_TRUE(stream.Truncated());
}

// A file changed after a copy that kept its time, lower than the time of its neighbour whose
// name differs only in case.
TEST(BlindDecision, ChangedFileIsStoredBesideANameDifferingOnlyInCase) {
  const uint32_t earlier = testing::kSomeDosTime;
  const uint32_t changed = earlier + (1u << 11);
  const uint32_t later = changed + (1u << 11);
  // The file's time lies between those of the two records. Matched with "A.txt" it would look
  // older than its record and lose its data; matched with "a.txt" it is newer and gets stored.
  // Sizes are equal, so they would not reveal a wrong match.
  TFileDescriptionList list = ListOf({{"home\\jan\\A.txt", DosTimeToFileTime(later), 5},
                                      {"home\\jan\\a.txt", DosTimeToFileTime(earlier), 5}});
  DirItem item;
  item.name = "home/jan/a.txt";
  item.dos_time = changed;
  TMemoryStream source(std::vector<uint8_t>(5, 'n'));
  FakeClock clock(false, std::nullopt);
  EXPECT_FALSE(ApplyEarlierBackup(list, item, &source, clock));
  EXPECT_EQ(source.Size(), 5);
}

TEST(FolderListing, WritesFourLinesPerEntryAndReadsThemBack) {
  vtx::testing::TempFolder dir;
  EXPECT_EQ(FolderListingText(dir.Path()), "");
  fs::CreateFolder(dir / "Dokumenty");
  {
    // The inner block closes both files before the listing, so the five bytes have reached the
    // disk and the size is final.
    TFileStream f(dir / "raport.2024.pdf", fmCreate);
    f.Write("12345", 5);
    TFileStream g(dir / "bez_rozszerzenia", fmCreate);
  }
  std::string text = FolderListingText(dir.Path());
  auto entries = ParseFolderListing(text);
  ASSERT_EQ(entries.size(), 3u) << text;
  // Looks entries up by name, since the order of a folder's entries is not part of the check. A
  // missing name gives an empty entry and so a failed comparison instead of a crash.
  std::map<std::string, ListingEntry> by_name;
  for (const auto& e : entries) by_name[e.name] = e;
  EXPECT_EQ(by_name["Dokumenty"].info, "<DIR>");
  // The name is split at the last dot, so "raport.2024.pdf" keeps its first dot.
  EXPECT_EQ(by_name["raport.2024"].extension, "pdf");
  EXPECT_EQ(by_name["raport.2024"].info, "5");
  EXPECT_EQ(by_name["bez_rozszerzenia"].extension, "");
  EXPECT_EQ(by_name["bez_rozszerzenia"].info, "0");
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  // Three entries of four lines each make 12 line ends; a file without an extension still gets its
  // empty line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
  // A folder that does not exist gives the same empty text as an empty one, not an error.
  EXPECT_EQ(FolderListingText(dir / "nie-ma"), "");
}

// The list of "drives" is the root folder itself, so the browser can walk down from it.
TEST(FolderListing, TheDrivesAreTheRootFoldersEntries) {
  const std::string root = FolderListingText("/");
  ASSERT_FALSE(root.empty());
  for (const std::string& drives : {std::string(), std::string("\\")})
    EXPECT_EQ(FolderListingText(drives), root) << drives;
  bool tmp_listed = false;
  // Depends on the machine having a folder "tmp" directly under the root.
  for (const auto& e : ParseFolderListing(root)) tmp_listed |= e.name == "tmp" && e.info == "<DIR>";
  EXPECT_TRUE(tmp_listed) << root;
}

}  // namespace
}  // namespace vtx
