/*
 * Exercises archive names, checks, marks, statistics and rebuilt file lists, mostly on real
 * archives written to temporary folders. The Backup helper plays a whole backup: it builds the
 * file list of the earlier archives, decides for each opened item whether that list already covers
 * it, and records the answer by entry name. The chain tests run it several times over one data
 * folder and change files and their times in between, so the order of writes, backups and reads
 * matters. The chain's files get fixed modification times, which makes "older" and "newer"
 * independent of the clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "base/date_time.h"
#include "common/archive/archive_errors.h"
#include "common/archive/archive_statistics.h"
#include "common/archive/archive_store.h"
#include "common/archive/archive_test_support.h"
#include "common/archive/blind_decision.h"
#include "common/archive/buffered_file_stream.h"
#include "common/archive/entry_cipher.h"
#include "common/archive/zip_reader.h"
#include "common/archive/zip_writer.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

using vtx::testing::TempFolder;

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, int64_t unix_seconds) {
  {
    // The stream has its own scope so that the file is closed before its time is set; a later
    // write would move the time again.
    TFileStream f(path, fmCreate);
    f.Write(bytes.data(), bytes.size());
  }
  // The file time is given in nanoseconds. A failed assertion leaves only this helper, and the
  // calling test goes on.
  ASSERT_TRUE(fs::SetModificationTime(path, unix_seconds * 1'000'000'000));
}

// Unlike WriteFile, leaves the modification time at the moment of writing, for tests that do not
// compare times.
std::vector<uint8_t> WriteBytes(const std::string& path, const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  TFileStream f(path, fmCreate);
  f.Write(bytes.data(), bytes.size());
  return bytes;
}

// A fixed clock that is never in daylight saving time, so that the comparison of file times gives
// the same answer in summer and winter.
class NoDaylightSaving : public IDaylightSavingClock {
 public:
  bool InDaylightSavingNow() const override { return false; }
  std::optional<TFileTime> ThisYearsDaylightSavingStart() const override { return {}; }
};

struct BackupResult {
  std::map<std::string, bool> blind;  // entry name -> written blind
};

// A backup of the folder into the archive, against the archives given newest first.
BackupResult Backup(const std::string& folder, const std::string& archive,
                    const std::vector<std::string>& earlier, ZipWriterOptions options = {},
                    FileStorerOptions storer_options = {}) {
  // With no earlier archives the list is empty and the backup is a full one, with nothing written
  // blind.
  TFileDescriptionList list = BuildFileList(earlier);
  NoDaylightSaving clock;
  BackupResult result;
  BufferedFileStream out(archive, fmCreate);
  options.comment.enabled = true;
  // The start time in the comment is the same for each backup, whatever time the archive's name
  // carries, so tests can compare the statistics with a constant.
  options.comment.start_time = EncodeDateTime(2024, 5, 17, 12, 0, 0);
  options.comment.computer_name = "PC01";
  testing::ArchiveMaker maker(out, options, storer_options);
  // The hook runs once the source is open; its decision is both applied to the item and kept for
  // the test. Fragments arrive under their own names, such as "big.bin/00000003".
  maker.storer.after_open_source_file = [&](const std::string&, std::unique_ptr<TStream>& source,
                                            DirItem& item) {
    result.blind[item.name] = ApplyEarlierBackup(list, item, source.get(), clock);
  };
  maker.AddFiles({folder});
  // The archive has to be closed before anything reads it back, as closing completes it.
  maker.writer.Close();
  return result;
}

TEST(ArchiveNames, FollowTheStoreConvention) {
  EXPECT_EQ(
      MakeArchiveName("/store/PC01.VTF", "Dokumenty", EncodeDateTime(2024, 5, 7, 9, 8, 7, 65)),
      "/store/PC01.VTF/(Dokumenty)20240507vtx090807065.zip");
  EXPECT_EQ(ArchiveMask("Dokumenty"), "(Dokumenty)????????vtx?????????.zip");
  EXPECT_TRUE(fs::MatchesMask("(Dokumenty)20240507vtx090807065.zip", ArchiveMask("Dokumenty")));
  // The time part has eight digits here where the mask wants nine, so the name must not match.
  EXPECT_FALSE(fs::MatchesMask("(Dokumenty)20240507vtx09080706.zip", ArchiveMask("Dokumenty")));
  EXPECT_EQ(TaskNameFromArchive("/s/PC.VTF/(Zadanie 1)20240507vtx090807065.zip"), "Zadanie 1");
  EXPECT_EQ(TaskNameFromArchive("(Zadanie 1)x.zip", true), "(Zadanie 1)");
  EXPECT_EQ(TaskNameFromArchive("bez nawiasów.zip"), "");
  EXPECT_EQ(TaskNameFromArchive(")odwrotnie(.zip"), "");
  EXPECT_EQ(StationNameFromPath("/store/pc01.vtf/(a)1.zip"), "PC01");
  EXPECT_EQ(StationNameFromPath("/store/PC01.VTF/(a)1.zip", true), "PC01.VTF");
  // The three refusals: a folder without the suffix, a suffix that is not at the end, and a path
  // with no folder at all.
  for (const char* bad : {"/store/PC01/(a).zip", "/store/PC01.VTF.old/(a).zip", "x.zip"}) {
    try {
      StationNameFromPath(bad);
      ADD_FAILURE() << bad;
    } catch (const EParseError& e) {
      EXPECT_STREQ(e.what(), "Ścieżka nie zawiera nazwy komputera");
    }
  }
}

TEST(ArchiveChecks, TellCompleteArchivesFromTheRest) {
  TempFolder dir;
  std::string good = dir / "(t)20240101vtx000000000.zip";
  WriteBytes(dir / "x", "dane");
  Backup(dir / "x", good, {});
  EXPECT_NO_THROW(FullCheckArchive(good));
  struct Case {
    const char* name;
    std::string content;
    const char* error;
  } cases[] = {
      {"(t)20240101vtx000000001.zip", "PK", "Brak sygnatur"},
      {"(t)20240101vtx000000002.zip", "ZIP i coś\"", "Brak sygnatury PKZIP"},
      {"(t)20240101vtx000000003.zip", "PK bez końca", "Brak końcowej części pliku"},
  };
  for (const auto& c : cases) {
    WriteBytes(dir / c.name, c.content);
    EXPECT_FALSE(QuickCheckArchive(dir / c.name));
    try {
      FullCheckArchive(dir / c.name);
      ADD_FAILURE() << c.name;
    } catch (const EVTXInvalidZipFile& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // Both signatures are right but there is no central directory, so the quick check accepts what
  // the full check refuses.
  WriteBytes(dir / "(t)20240101vtx000000004.zip", "PK zepsuty katalog\"");
  EXPECT_TRUE(QuickCheckArchive(dir / "(t)20240101vtx000000004.zip"));
  EXPECT_THROW(FullCheckArchive(dir / "(t)20240101vtx000000004.zip"), EVTXInvalidZipFile);
  // Belongs to another task, so the mask must keep it out of both lists below.
  WriteBytes(dir / "(inne)20240101vtx000000000.zip", "x");
  std::vector<std::string> all, valid;
  std::vector<std::string> visited;
  ListArchives(dir.Path(), ArchiveMask("t"), &all, false,
               [&](const std::string& p) { visited.push_back(p); });
  // The capital letter shows that the mask ignores case, as the files are named with a small one.
  ListArchives(dir.Path(), ArchiveMask("T"), &valid, true);
  // One good archive, three with bad signatures and one with a broken directory; the callback sees
  // the bad ones as well.
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(visited.size(), 5u);
  EXPECT_EQ(valid, (std::vector<std::string>{good, dir / "(t)20240101vtx000000004.zip"}));
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  try {
    ListArchives(dir.Path(), "*", nullptr, false);
    ADD_FAILURE();
  } catch (const EVTXBase& e) {
    EXPECT_STREQ(e.what(), "LsVTF: zły parametr slZipFiles");
  }
}

TEST(ArchiveMarks, SetAndTestTheMarkerByte) {
  EXPECT_EQ(MarkedByte('7', amDisc), 0xEA);
  // The two replication marks add up: 0xEA | 0xE9 = 0xEB, which then answers to both.
  EXPECT_EQ(MarkedByte(MarkedByte('7', amDisc), amTape), 0xEB);
  EXPECT_EQ(MarkedByte(0xEB, amConsolidated), 0x30);
  EXPECT_TRUE(ByteHasMark(0xEB, amDisc));
  EXPECT_TRUE(ByteHasMark(0xEB, amTape));
  // 0xEA & 0xE9 is 0xE8, not 0xE9, so a disc mark alone is not read as a tape mark.
  EXPECT_FALSE(ByteHasMark(0xEA, amTape));
  EXPECT_FALSE(ByteHasMark('7', amConsolidated));  // a digit is no consolidation mark
  EXPECT_TRUE(ByteHasMark(0x30, amConsolidated));
  // Digits run from 0x30 to 0x39 and lack the top bit that both replication marks need.
  for (char digit = '0'; digit <= '9'; ++digit) {
    EXPECT_FALSE(ByteHasMark(static_cast<uint8_t>(digit), amDisc));
    EXPECT_FALSE(ByteHasMark(static_cast<uint8_t>(digit), amTape));
  }
  TempFolder dir;
  WriteBytes(dir / "a", "dane");
  std::string archive = dir / "(t)20240101vtx000000000.zip";
  Backup(dir / "a", archive, {});
  EXPECT_FALSE(HasArchiveMark(archive, amDisc));
  SetArchiveMark(archive, amDisc);
  // The second mark must keep the first, while the consolidation below must drop both.
  SetArchiveMark(archive, amTape);
  EXPECT_TRUE(HasArchiveMark(archive, amDisc));
  EXPECT_TRUE(HasArchiveMark(archive, amTape));
  SetArchiveMark(archive, amConsolidated);
  EXPECT_FALSE(HasArchiveMark(archive, amDisc));
  EXPECT_FALSE(HasArchiveMark(archive, amTape));
  EXPECT_TRUE(HasArchiveMark(archive, amConsolidated));
  // After three rewrites of the marker byte the archive must still pass the signatures and open.
  EXPECT_TRUE(QuickCheckArchive(archive));
  EXPECT_NO_THROW(ZipReader::OpenFile(archive));
}

// The station's folder of two backups: a full one and an incremental one after some changes.
class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_ / "dane";
    store_ = dir_ / "store/PC01.VTF";
    fs::ForceFolders(data_ + "/sub");
    fs::ForceFolders(store_);
    WriteFile(data_ + "/a.txt", testing::TextBytes(5000, 1), kOld);
    WriteFile(data_ + "/b.txt", testing::TextBytes(7000, 2), kOld);
    WriteFile(data_ + "/sub/c.txt", testing::TextBytes(100, 3), kOld);
    big_ = testing::NoiseBytes(450000, 4);
    WriteFile(data_ + "/big.bin", big_, kOld);
    // Folder times are set last, because creating files in a folder moves its own modification
    // time.
    fs::SetModificationTime(data_ + "/sub", kOld * 1'000'000'000);
    fs::SetModificationTime(data_, kOld * 1'000'000'000);
    // At 450000 bytes big.bin is above the threshold and is cut into five fragments, four of
    // 100000 bytes and a last one of 50000.
    storer_options_.frag_threshold = 300000;
    storer_options_.frag_chunk_size = 100000;
  }

  std::string ArchiveAt(int n) {
    // The number becomes the minute in the name, so a higher number sorts as a later archive.
    return MakeArchiveName(store_, "Zadanie", EncodeDateTime(2024, 5, 17, 12, n, 0));
  }

  std::string Stored(const std::string& path) { return FileStorer::DefaultStoredName(path); }

  static constexpr int64_t kOld = 1'700'000'000;
  // One day after kOld.
  static constexpr int64_t kNew = 1'700'086'400;
  TempFolder dir_;
  std::string data_, store_;
  std::vector<uint8_t> big_;
  FileStorerOptions storer_options_;
};

TEST_F(Chain, AnIncrementalStoresOnlyWhatChanged) {
  auto full = Backup(data_, ArchiveAt(1), {}, {}, storer_options_);
  for (const auto& [name, blind] : full.blind) EXPECT_FALSE(blind) << name;
  // One byte longer, with other content and a newer time, so it is the one file the incremental
  // has to store.
  WriteFile(data_ + "/b.txt", testing::TextBytes(7001, 5), kNew);
  auto inc = Backup(data_, ArchiveAt(2), {ArchiveAt(1)}, {}, storer_options_);
  std::string d = Stored(data_);
  // Rewriting b.txt leaves the folder's own time alone, so the folder entry is blind too.
  EXPECT_TRUE(inc.blind.at(d + "/"));
  EXPECT_TRUE(inc.blind.at(d + "/a.txt"));
  EXPECT_FALSE(inc.blind.at(d + "/b.txt"));
  EXPECT_TRUE(inc.blind.at(d + "/sub/c.txt"));
  for (int n = 1; n <= 5; ++n)
    EXPECT_TRUE(inc.blind.at(d + "/big.bin/0000000" + std::to_string(n))) << n;
  EXPECT_EQ(ArchiveBlindTest(ArchiveAt(1)), 2);
  EXPECT_TRUE(HasNoBlindEntries(ArchiveAt(1)));
  EXPECT_EQ(ArchiveBlindTest(ArchiveAt(2)), 3);
  // An empty stop function and an empty password list are enough for an archive that is not
  // encrypted.
  ArchiveStatistics s = ReadArchiveStatistics({}, ArchiveAt(2), "");
  EXPECT_EQ(s.files, 4);  // a, b, c and the first fragment of big
  EXPECT_EQ(s.stored_files, 1);
  EXPECT_EQ(s.stored_fragments, 0);
  EXPECT_EQ(s.archive_size, fs::FileSize(ArchiveAt(2)));
  EXPECT_DOUBLE_EQ(s.start_time, EncodeDateTime(2024, 5, 17, 12, 0, 0));
  EXPECT_GT(s.stop_time, s.start_time);
  EXPECT_DOUBLE_EQ(s.duration, s.stop_time - s.start_time);
  auto reader = ZipReader::OpenFile(ArchiveAt(2));
  const ZipEntry* b = testing::FindEntry(*reader, d + "/b.txt");
  ASSERT_TRUE(b);
  // b.txt is the only file with stored data, so the ratio of the whole archive must equal the
  // ratio of this one entry.
  EXPECT_NEAR(static_cast<double>(s.compression_ratio),
              100 - 100.0 * b->compressed_size / b->uncompressed_size, 1e-9);
}

TEST_F(Chain, AFragmentDifferentialStoresOnlyTheChangedChunk) {
  Backup(data_, ArchiveAt(1), {}, {}, storer_options_);
  // The full backup leaves the check values uncomputed, so the first differential after it
  // that sees a newer file computes them and stores every fragment once.
  WriteFile(data_ + "/big.bin", big_, kOld + 100);
  Backup(data_, ArchiveAt(2), {ArchiveAt(1)}, {}, storer_options_);
  // Offset 250000 / 100000 is 2 counted from zero, hence fragment 00000003. The size stays the
  // same, so only the content tells the chunks apart.
  big_[250000] ^= 0x55;  // inside the third chunk
  WriteFile(data_ + "/big.bin", big_, kNew);
  // The earlier archives go in newest first, so that the records of archive 2 come before those of
  // archive 1.
  auto diff = Backup(data_, ArchiveAt(3), {ArchiveAt(2), ArchiveAt(1)}, {}, storer_options_);
  std::string big = Stored(data_) + "/big.bin/0000000";
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(diff.blind.at(big + std::to_string(n)), n != 3) << n;
  ArchiveStatistics s = ReadArchiveStatistics({}, ArchiveAt(3), "");
  EXPECT_EQ(s.stored_fragments, 1);
  // The file counts as stored although its first fragment is blind and only the third holds data.
  EXPECT_EQ(s.stored_files, 1);
  auto reader = ZipReader::OpenFile(ArchiveAt(3));
  const ZipEntry* third = testing::FindEntry(*reader, big + "3");
  ASSERT_TRUE(third);
  auto bytes = testing::ExtractBytes(*reader, *third);
  // The third fragment must hold exactly bytes 200000 to 299999, with the changed byte among them.
  EXPECT_TRUE(bytes == std::vector<uint8_t>(big_.begin() + 200000, big_.begin() + 300000));
}

TEST_F(Chain, RebuildingOverABlindThenRealChainGivesTheOlderRecords) {
  Backup(data_, ArchiveAt(1), {}, {}, storer_options_);
  WriteFile(data_ + "/b.txt", testing::TextBytes(10, 6), kNew);
  // Deleting the file also changes the time of its folder, so the next backup stores the folder
  // entry for real.
  fs::DeleteFile(data_ + "/sub/c.txt");
  Backup(data_, ArchiveAt(2), {ArchiveAt(1)}, {}, storer_options_);
  // By its name this is the task's newest archive, but it lacks the closing quote.
  WriteBytes(store_ + "/(Zadanie)20240517vtx130000000.zip", "PK uszkodzone");  // left out
  TMemoryStream out;
  int progress = 0;
  // The comma inside the first literal separates two roots, and the first of them does not exist,
  // which must not stop the rebuild.
  RebuildFileList(dir_ / "nie-ma," + dir_ / "store", "PC01", "Zadanie", out, [&] { ++progress; });
  EXPECT_GT(progress, 2);
  TFileDescriptionList list;
  list.LoadFromBuffer(out.Bytes());
  std::map<std::string, TFileDescription> by_name;
  for (size_t i = 0; i < list.Count(); ++i) by_name[list.At(i).name] = list.At(i);
  std::string d = ListNameOfEntry(Stored(data_));
  // Zip entries hold DOS times, so the expected values go through the same conversion before they
  // are compared.
  const TFileTime old_time = DosTimeToFileTime(static_cast<uint32_t>(UnixToDosTime(kOld)));
  const TFileTime new_time = DosTimeToFileTime(static_cast<uint32_t>(UnixToDosTime(kNew)));
  // Presence is tested with count, because the index operator would add an empty record for a
  // missing name.
  ASSERT_TRUE(by_name.count(d + "\\a.txt"));
  EXPECT_EQ(by_name[d + "\\a.txt"].time, old_time);  // blind in the newer, real in the older
  EXPECT_EQ(by_name[d + "\\a.txt"].size, 5000u);
  EXPECT_EQ(by_name[d + "\\b.txt"].time, new_time);
  EXPECT_EQ(by_name[d + "\\b.txt"].size, 10u);
  EXPECT_EQ(by_name.count(d + "\\sub\\c.txt"), 0u);  // gone from the newer backup
  EXPECT_EQ(by_name[d + "\\"].time, old_time);
  // A fragment's size field has 1 in its upper 32 bits and the fragment's length in the lower
  // ones; the fifth has 450000 - 400000 = 50000.
  EXPECT_EQ(by_name[d + "\\big.bin\\00000002"].size, (1ULL << 32) | 100000);
  EXPECT_EQ(by_name[d + "\\big.bin\\00000005"].size, (1ULL << 32) | 50000);
  // Strictly rising names prove both the sort order and that no name occurs twice.
  for (size_t i = 1; i < list.Count(); ++i)
    EXPECT_LT(CompareListNames(list.At(i - 1).name, list.At(i).name), 0);
  for (size_t i = 0; i < list.Count(); ++i) EXPECT_FALSE(list.At(i).IsBlind()) << list.At(i).name;
  // With only the incremental archive left, its blind records cannot be resolved: dropped.
  TFileDescriptionList alone = BuildFileList({ArchiveAt(2)});
  for (size_t i = 0; i < alone.Count(); ++i) EXPECT_FALSE(alone.At(i).IsBlind());
  EXPECT_EQ(alone.Count(), 2u);  // b.txt and the folder that lost c.txt were stored
}

TEST(ArchiveStatistics, EncryptedEntriesNeedAPasswordFromTheList) {
  TempFolder dir;
  fs::ForceFolders(dir / "d");
  WriteBytes(dir / "d/a", "pierwszy");
  WriteBytes(dir / "d/b", "drugi");
  ZipWriterOptions options;
  options.crypto_method = cmRijndael;
  options.password = "dobre";
  std::string archive = dir / "a.zip";
  Backup(dir / "d", archive, {}, options);
  try {
    // The comma text holds two wrong passwords, the second quoted because of its space.
    ReadArchiveStatistics({}, archive, "złe,\"też złe\"");
    ADD_FAILURE();
  } catch (const EZipNoPassword& e) {
    EXPECT_STREQ(e.what(),
                 "Nie można otworzyć archiwum ponieważ żadne z dostępnych haseł nie jest "
                 "poprawne (FN=1).");
  }
  // The right password comes second, so a wrong one before it must not end the search.
  ArchiveStatistics s = ReadArchiveStatistics({}, archive, "złe,dobre");
  EXPECT_EQ(s.files, 2);
  EXPECT_EQ(s.stored_files, 2);
  int asked = 0;
  try {
    // Answers true at the first question, so the call must break off even though the password is
    // right.
    ReadArchiveStatistics([&] { return ++asked > 0; }, archive, "dobre");
    ADD_FAILURE();
  } catch (const EVTXExceptionBreak& e) {
    EXPECT_STREQ(e.what(), "Operacja przerwana na życzenie użytkownika.");
  }
  TMemoryStream empty_archive;
  {
    ZipWriterOptions o;
    // The quoted comment gives the file its closing quote; what is left to refuse is an archive
    // with no entries.
    o.plain_comment = "\"pusty\"";
    ZipWriter w(empty_archive, o);
    w.Close();
  }
  {
    TFileStream f(dir / "empty.zip", fmCreate);
    f.Write(empty_archive.Bytes().data(), empty_archive.Bytes().size());
  }
  EXPECT_THROW(ReadArchiveStatistics({}, dir / "empty.zip", ""), EVTXInvalidZipFile);
}

TEST(ArchiveStatistics, LinesRoundTripAndMalformedOnesGiveZeros) {
  // The ratio travels as hundredths of a percent, so 2550 reads back as 25.5.
  ArchiveStatistics s = ParseStatisticsLine("ExitCode:0,10,4,2,1048576,2550,1700000000,1700000100");
  EXPECT_EQ(s.files, 10);
  EXPECT_EQ(s.stored_files, 4);
  EXPECT_EQ(s.stored_fragments, 2);
  EXPECT_EQ(s.archive_size, 1048576);
  EXPECT_DOUBLE_EQ(static_cast<double>(s.compression_ratio), 25.5);
  // Unix seconds become days, and 25569 is the number of days from 30 December 1899, the zero of
  // TDateTime, to 1 January 1970.
  EXPECT_DOUBLE_EQ(s.start_time, 1700000000 / 86400.0 + 25569);
  // 1048576 bytes are 1024 KiB; over 100 s that is 10.24, cut to 10.
  EXPECT_EQ(s.speed, 10);
  EXPECT_NEAR(s.duration, 100 / 86400.0, 1e-9);
  EXPECT_EQ(FormatStatisticsLine(s), "ExitCode:0,10,4,2,1048576,2550,1700000000,1700000100");
  // Seven items instead of eight, so the whole record stays at zero.
  ArchiveStatistics zero = ParseStatisticsLine("ExitCode:0,10,4,2,1048576,2550,1700000000");
  EXPECT_EQ(zero.files, 0);
  EXPECT_EQ(zero.start_time, 0);
  // The stop lies 100 s before the start, and such a span must give speed 0.
  EXPECT_EQ(ParseStatisticsLine("ExitCode:0,1,1,0,5000,0,1700000100,1700000000").speed, 0);
  // Both a comma and a point are taken as the decimal mark; the quotes keep the comma in 45123,25
  // from splitting the item.
  CommentTimes t = ParseCommentTimes(
      "\"starttime=45123,25\",\"stoptime=45123.5\",\"workerversion=1.0\",\"size=5\"");
  EXPECT_DOUBLE_EQ(t.start, 45123.25);
  EXPECT_DOUBLE_EQ(t.stop, 45123.5);
}

}  // namespace
}  // namespace vtx
