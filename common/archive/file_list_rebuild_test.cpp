// The file list rebuilt from a station's chain of archives, against the record-by-record build
// it replaced (kept here as the reference) and against the bytes that build sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/comma_text.h"
#include "base/date_time.h"
#include "base/strings.h"
#include "base/time_zone_test_support.h"
#include "common/archive/archive_statistics.h"
#include "common/archive/archive_store.h"
#include "common/archive/file_list.h"
#include "common/archive/zip_format.h"
#include "common/archive/zip_reader.h"
#include "common/memory_stream.h"
#include "platform/file_io.h"
#include "platform/file_stream.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

using vtx::testing::TempFolder;

// WriteChain names the station's folder after this, and both builds look for the archives there.
constexpr char kStation[] = "PC01";
constexpr char kTask[] = "Zadanie";

// The defaults describe a blind entry: no time and no size. An older archive is expected to supply
// both.
struct Entry {
  std::string name;
  uint32_t dos_time = 0;
  uint64_t size = 0;
  // When not 0, the check value of a fragment; ReferenceSize moves it into the upper half of the
  // record's size.
  uint16_t attributes = 0;
};

// An archive of the chain: its entries in archive order, or damaged bytes that pass the quick
// check but not the reader.
struct Archive {
  std::vector<Entry> entries;
  // When set, `entries` is ignored and a short text is written instead of an archive.
  bool damaged = false;
  // Goes into the archive's file name, so another task's archives fall outside the mask used for
  // kTask.
  std::string task = kTask;
  bool last_record_spoilt = false;  // the directory reads up to its last record
};

// Packs the fields as DOS does, leaving the seconds at 0. Dos(2024, 5, 17, 12, 2) is 44 << 25 | 5
// << 21 | 17 << 16 | 12 << 11 | 2 << 5, which is 0x58B16040.
constexpr uint32_t Dos(int year, int month, int day, int hour, int minute) {
  return static_cast<uint32_t>((year - 1980) << 25 | month << 21 | day << 16 | hour << 11 |
                               minute << 5);
}

constexpr uint32_t kOld = Dos(2023, 3, 1, 10, 0);
constexpr uint32_t kMid = Dos(2024, 1, 15, 8, 30);
constexpr uint32_t kNew = Dos(2024, 5, 17, 12, 2);
// Day 40 does not fit its five bits: the 32 lands on the lowest month bit, already set in 13, so
// the day reads as 8. Month 13 and hour 25 are what keep the date impossible.
constexpr uint32_t kImpossible = Dos(2024, 13, 40, 25, 0);  // no such date: file time 0

// Entries without data: only the central directory is read when the list is rebuilt.
std::vector<uint8_t> ArchiveBytes(const std::vector<Entry>& entries) {
  std::vector<uint8_t> out;
  std::vector<zip::CentralHeader> central;
  for (const Entry& e : entries) {
    zip::CentralHeader h;
    h.name = e.name;
    h.dos_time = e.dos_time;
    h.uncompressed_size = e.size;
    h.internal_attributes = e.attributes;
    // Taken before the local header is appended, so it points at that header's first byte.
    h.local_header_offset = out.size();
    zip::LocalHeader local;
    local.name = e.name;
    local.dos_time = e.dos_time;
    local.uncompressed_size = e.size;
    // Sizes from this limit on do not fit the 32-bit field; ogromny.iso with 0x123456789 bytes is
    // such an entry.
    local.zip64 = e.size >= zip::kMax32;
    std::vector<uint8_t> header = zip::EncodeLocalHeader(local);
    out.insert(out.end(), header.begin(), header.end());
    central.push_back(h);
  }
  uint64_t directory_offset = out.size();
  for (const auto& h : central) zip::AppendCentralHeader(h, out);
  // The directory's size is what was appended since `directory_offset`, so this must come after
  // all central headers and before the tail.
  zip::EndRecord end{central.size(), out.size() - directory_offset, directory_offset,
                     "StartTime=\"1\""};
  std::vector<uint8_t> tail = zip::EncodeEnd(end, out.size());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  TFileStream file(path, fmCreate);
  file.Write(bytes.data(), bytes.size());
}

void SpoilLastCentralRecord(std::vector<uint8_t>& bytes) {
  const uint8_t signature[] = {'P', 'K', 1, 2};
  // Searches for the last match because each entry has a central record with this signature; only
  // the final one may be spoilt.
  auto last = std::find_end(bytes.begin(), bytes.end(), std::begin(signature), std::end(signature));
  ASSERT_NE(last, bytes.end());
  // Breaks the signature alone. The end record still counts this entry, so a reader gets through
  // all earlier records before it meets the damage.
  last[3] = 9;
}

// The chain given oldest first, one archive a day, in the station's folder of the store.
std::string WriteChain(const TempFolder& dir, const std::vector<Archive>& chain) {
  std::string store = dir / "store";
  std::string folder = JoinPath({store, std::string(kStation) + std::string(kStationFolderSuffix)});
  // Created even for an empty chain, so the case without archives finds an empty folder rather
  // than none.
  EXPECT_TRUE(fs::ForceFolders(folder));
  int day = 1;
  for (const Archive& a : chain) {
    // Each archive gets the next day of May 2024, which makes later elements of the chain newer. A
    // chain must stay within 31 archives.
    std::string path = MakeArchiveName(folder, a.task, EncodeDateTime(2024, 5, day++, 12, 0, 0));
    std::string damaged = "PK uszkodzone\"";
    std::vector<uint8_t> bytes =
        a.damaged ? std::vector<uint8_t>(damaged.begin(), damaged.end()) : ArchiveBytes(a.entries);
    // Needs an archive with at least one entry; without a central record the helper's assertion
    // fails.
    if (a.last_record_spoilt) SpoilLastCentralRecord(bytes);
    WriteBytes(path, bytes);
  }
  return store;
}

// ---- The build the fast one replaced, record by record ----------------------------------

uint64_t ReferenceSize(const ZipEntry& e) {
  uint64_t size = e.uncompressed_size;
  // A fragment of 100000 bytes with check value 0xBEEF becomes 0xBEEF000186A0. With attributes 0
  // the full 64-bit size stays, so large files are not cut.
  if (e.internal_attributes != 0)
    size = (static_cast<uint64_t>(e.internal_attributes) << 32) | (size & 0xFFFFFFFFULL);
  return size;
}

TFileDescription ReferenceRecord(const ZipEntry& e) {
  return {ListNameOfEntry(e.name), DosTimeToFileTime(e.dos_time), ReferenceSize(e)};
}

// Fills the list from the newest readable archive. A name already present is left alone, so its
// first occurrence wins. The answer tells whether any entry was blind and older archives are
// therefore needed.
bool ReferenceTakeNewest(ZipReader& reader, TFileDescriptionList& list) {
  bool blind = false;
  size_t hint = 0;
  for (const auto& e : reader.Entries()) {
    TFileDescription record = ReferenceRecord(e);
    size_t index = hint;
    if (!list.FindWithHint(record.name, index)) list.Insert(index, record);
    // The next name is expected right behind this one, which suits entries stored in name order; a
    // wrong guess costs only a search.
    hint = index + 1;
    // Asks the entry and not the record: an impossible date gives the record time 0, while the
    // entry still carries its DOS value.
    blind = blind || e.IsBlind();
  }
  return blind;
}

// Fills gaps from an older archive: only records still blind are replaced, and names the list
// lacks are never added, since those files are gone. The answer is about this archive's own
// entries, not about what is still blind in the list.
bool ReferenceResolve(ZipReader& reader, TFileDescriptionList& list) {
  bool blind = false;
  size_t hint = 0;
  for (const auto& e : reader.Entries()) {
    if (e.IsBlind()) {
      blind = true;
      continue;
    }
    TFileDescription record = ReferenceRecord(e);
    size_t index = hint;
    if (list.FindWithHint(record.name, index)) {
      // Once replaced, a record is no longer blind, so later duplicates and older archives leave
      // it alone.
      if (list.At(index).IsBlind()) list.Put(index, record);
      hint = index + 1;
    }
  }
  return blind;
}

std::vector<uint8_t> ReferenceRebuild(const std::string& store) {
  std::string folder = JoinPath({store, std::string(kStation) + std::string(kStationFolderSuffix)});
  std::vector<std::string> archives;
  ListArchives(folder, ArchiveMask(kTask), &archives, true);
  // The loop below has to meet the newest archive first, because that one decides which names
  // exist.
  std::reverse(archives.begin(), archives.end());
  TFileDescriptionList list;
  bool first = true, blind_met = false;
  for (const std::string& path : archives) {
    std::unique_ptr<ZipReader> reader;
    try {
      reader = ZipReader::OpenFile(path);
    } catch (const std::exception&) {
      // `first` stays set, so when the newest archive is unreadable the next readable one becomes
      // the base.
      continue;
    }
    blind_met = first ? ReferenceTakeNewest(*reader, list) : ReferenceResolve(*reader, list);
    first = false;
    // An archive without blind entries ends the search, even if the list still holds blind
    // records.
    if (!blind_met) break;
  }
  // Depends on the last archive read. If that one had no blind entries, records still blind are
  // kept; if it had some, they are dropped. Deleting from the back keeps the indexes still to be
  // visited valid.
  if (blind_met)
    for (size_t i = list.Count(); i-- > 0;)
      if (list.At(i).IsBlind()) list.Delete(i);
  return list.SaveToBytes();
}

std::vector<uint8_t> Rebuild(const std::string& store) {
  TMemoryStream out;
  // The stores are passed as comma text, here a list of one.
  RebuildFileList(WriteCommaText({store}), kStation, kTask, out);
  return out.Bytes();
}

// ---- The chains -------------------------------------------------------------------------

const std::vector<Entry> kFull = {
    {"C/Dane/", kOld, 0, 0},
    {"C/Dane/zeszyt.txt", kOld, 300, 0},
    {"C/Dane/Zeszyt.txt", kOld, 301, 0},  // another file: names differ in case
    {"C/Dane/b/", kOld, 0, 0},
    {"C/Dane/b/raport.doc", kOld, 7000, 0},
    {"C/Dane/a.txt", kOld, 12, 0},
    {"C/Dane/duzy.bin/00000002", kOld, 100000, 0xBEEF},
    {"C/Dane/duzy.bin/00000001", kOld, 100000, 0x1234},
    {"C/Dane/ogromny.iso", kOld, 0x1'2345'6789ULL, 0},
    {"C/Dane/A_b/x", kOld, 5, 0},
    {"C/Dane/[nawias].txt", kOld, 9, 0},
};

// The newest with most files blind: unchanged ones, a blind fragment keeping its check value,
// a changed file, a new one, and a file gone since.
const std::vector<Entry> kBlindOverFull = {
    {"C/Dane/", 0, 0, 0},
    {"C/Dane/zeszyt.txt", 0, 0, 0},
    {"C/Dane/Zeszyt.txt", kNew, 302, 0},
    {"C/Dane/a.txt", 0, 0, 0},
    {"C/Dane/duzy.bin/00000001", 0, 0, 0x1234},
    {"C/Dane/duzy.bin/00000002", kNew, 100000, 0xCAFE},
    {"C/Dane/ogromny.iso", 0, 0, 0},
    {"C/Dane/nowy.txt", kNew, 44, 0},
    {"C/Dane/b/", 0, 0, 0},
};

struct Case {
  const char* what;
  std::vector<Archive> chain;  // oldest first
};

// Braces nest from chain to archive to entry list: `{{}, true}` is a damaged archive and `{kFull,
// false, "Inne"}` an intact one of another task. The cases pin down which archives are read, which
// of several equal names counts, and what happens to records that stay blind.
std::vector<Case> Cases() {
  return {
      {"one full archive in walk order", {{kFull}}},
      {"blind entries resolved from the full one", {{kFull}, {kBlindOverFull}}},
      {"resolution over three archives, the middle one partly blind",
       {{kFull},
        {{{"C/Dane/a.txt", kMid, 13, 0}, {"C/Dane/zeszyt.txt", 0, 0, 0}, {"C/Dane/", 0, 0, 0}}},
        {kBlindOverFull}}},
      {"the newest has no blind entry: older ones are not read",
       {{kFull}, {{{"C/Dane/a.txt", kNew, 14, 0}, {"C/Dane/", kNew, 0, 0}}}}},
      {"still blind after an older archive without blind entries: kept",
       {{{{"C/Dane/a.txt", kOld, 1, 0}}}, {kBlindOverFull}}},
      {"still blind after an older archive with blind entries: dropped",
       {{{{"C/Dane/a.txt", kOld, 1, 0}, {"C/Dane/x", 0, 0, 0}}}, {kBlindOverFull}}},
      {"a damaged newest archive: the next one takes its place",
       {{kFull}, {kBlindOverFull}, {{}, true}}},
      {"a damaged archive in the middle is passed over", {{kFull}, {{}, true}, {kBlindOverFull}}},
      {"an archive whose directory breaks off at its last record adds nothing",
       {{kFull},
        {{{"C/Dane/a.txt", kMid, 13, 0}, {"C/Dane/", kMid, 0, 0}, {"C/Dane/b/", 0, 0, 0}},
         false,
         kTask,
         true},
        {kBlindOverFull}}},
      {"archives of another task do not count",
       {{kFull, false, "Inne"}, {kBlindOverFull}, {{{"C/Dane/a.txt", kNew, 1, 0}}, false, "Inne"}}},
      {"a name twice in the newest: the first one counts",
       {{{{"C/Dane/a.txt", kNew, 1, 0}, {"C/Dane/b", kOld, 2, 0}, {"C/Dane/a.txt", kOld, 3, 0}}}}},
      {"a name twice in an older one: the first real one resolves",
       {{{{"C/Dane/a.txt", 0, 0, 0},
          {"C/Dane/a.txt", kOld, 5, 0},
          {"C/Dane/a.txt", kMid, 6, 0},
          {"C/Dane/y", 0, 0, 0}}},
        {{{"C/Dane/a.txt", 0, 0, 0}, {"C/Dane/c", kNew, 1, 0}}}}},
      {"an impossible date counts as blind in the list but not in the archive",
       {{{{"C/Dane/a.txt", kOld, 0, 0}, {"C/Dane/b.txt", kOld, 8, 0}}},
        {{{"C/Dane/a.txt", kImpossible, 0, 0}, {"C/Dane/b.txt", 0, 0, 0}}}}},
      {"an impossible date resolved by an older archive",
       {{{{"C/Dane/a.txt", kOld, 4, 0}}},
        {{{"C/Dane/a.txt", kImpossible, 0, 0}, {"C/Dane/z", 0, 0, 0}}}}},
      {"an empty newest archive", {{kFull}, {{}}}},
      {"no archive at all", {}},
  };
}

// Comparing serialised bytes covers the order of the records as well as their names, times and
// sizes.
TEST(FileListRebuild, GivesTheListOfTheRecordByRecordBuild) {
  for (const Case& c : Cases()) {
    TempFolder dir;
    std::string store = WriteChain(dir, c.chain);
    EXPECT_EQ(Rebuild(store), ReferenceRebuild(store)) << c.what;
  }
}

// The bytes the record-by-record build sent for the three-archive chain, in UTC.
constexpr const char* kGoldenThreeArchives =
    "07000000435c44616e655c0050ce95244cd901000000000000000011000000435c44616e655c5a65"
    "737a79742e74787400ecdc0552a8da012e010000000000000c000000435c44616e655c612e747874"
    "00b457078d47da010d0000000000000009000000435c44616e655c625c0050ce95244cd901000000"
    "000000000018000000435c44616e655c64757a792e62696e5c30303030303030310050ce95244cd9"
    "01a08601003412000018000000435c44616e655c64757a792e62696e5c303030303030303200ecdc"
    "0552a8da01a0860100feca00000f000000435c44616e655c6e6f77792e74787400ecdc0552a8da01"
    "2c0000000000000012000000435c44616e655c6f67726f6d6e792e69736f0050ce95244cd9018967"
    "45230100000011000000435c44616e655c7a65737a79742e7478740050ce95244cd9012c01000000"
    "000000";

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  // Takes two digits at a time, so "0700" gives 7 and 0; a single digit left at the end is
  // ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// The comparison with the reference shares SaveToBytes and the time conversion between both sides,
// so a change there would go unnoticed; fixed bytes catch it.
TEST(FileListRebuild, SendsTheBytesTheEarlierBuildSent) {
  testing::ScopedTimeZone utc("UTC");  // the archives' times are local ones
  TempFolder dir;
  // a.txt is blind in the newest archive and takes 13 bytes from the middle one, not 12 from the
  // oldest. zeszyt.txt is blind in both and gets its 300 bytes from the oldest. raport.doc is only
  // in the oldest and must not appear.
  std::vector<Archive> chain = {
      {kFull},
      {{{"C/Dane/a.txt", kMid, 13, 0}, {"C/Dane/zeszyt.txt", 0, 0, 0}, {"C/Dane/", 0, 0, 0}}},
      {kBlindOverFull}};
  EXPECT_EQ(Rebuild(WriteChain(dir, chain)), FromHex(kGoldenThreeArchives));
}

}  // namespace
}  // namespace vtx
