// Rules of the server's backup job that need no network: which paths a worker may write,
// the written ranges of an archive, the periodic-full sequence, the result texts and the
// write retry.
#include <gtest/gtest.h>

#include <atomic>

#include "server/model/task_terms.h"
#include "server/net/archive_pieces.h"
#include "server/net/backup_packets.h"
#include "server/net/backup_task.h"
#include "server/net/store_path.h"

namespace vtx {
namespace {

// An accepted path is a store root, the station's .VTF folder, then a task name in brackets, eight
// digits, vtx, nine digits and .zip. The root is compared with case, the folder and the file name
// without. Dot segments are refused even where they would lead back to the station's own folder,
// as in /srv/store/x/../PC1.VTF.
TEST(StorePath, OnlyArchivesOfTheStationInItsFolderUnderAStoreRoot) {
  // One root ends in a slash and the other does not; both have to match, while a doubled slash
  // inside a path is refused.
  const std::vector<std::string> roots = {"/srv/store", "/mnt/tasks/"};
  struct Case {
    const char* path;
    bool accepted;
  } cases[] = {
      {"/srv/store/PC1.VTF/(DOKUMENTY)20240517vtx134520123.zip", true},
      {"/mnt/tasks/PC1.VTF/(SYSTEM)20240517vtx134520123.zip", true},
      {"/srv/store/pc1.vtf/(DOKUMENTY)20240517vtx134520123.zip", true},   // station's case
      {"/srv/store/PC1.VTF/(DOKUMENTY)20240517VTX134520123.ZIP", true},   // letters' case
      {"/SRV/STORE/PC1.VTF/(DOKUMENTY)20240517vtx134520123.zip", false},  // another folder
      {"/srv/store/PC2.VTF/(DOKUMENTY)20240517vtx134520123.zip", false},  // other station
      {"/srv/store/PC1.VTF/../PC2.VTF/(D)20240517vtx134520123.zip", false},
      {"/srv/store/x/../PC1.VTF/(D)20240517vtx134520123.zip", false},
      {"/srv/store/./PC1.VTF/(D)20240517vtx134520123.zip", false},
      {"/srv/store//PC1.VTF/(D)20240517vtx134520123.zip", false},
      {"srv/store/PC1.VTF/(D)20240517vtx134520123.zip", false},
      {"/srv/store/PC1.VTF/sub/(D)20240517vtx134520123.zip", false},
      {"/srv/store/PC1.VTF/(D)2024051vtx134520123.zip", false},  // seven date digits
      {"/srv/store/PC1.VTF/(D)20240517vtx13452012.zip", false},  // eight time digits
      {"/srv/store/PC1.VTF/(D)20240517vtx134520123.zip.sh", false},
      {"/srv/store/PC1.VTF/(D E)20240517vtx134520123.zip", false},  // not a task name
      {"/srv/store/PC1.VTF/D)20240517vtx134520123.zip", false},
      {"/srv/store/PC1.VTF/()20240517vtx134520123.zip", false},
      {"/srv/store/PC1.VTF/", false},
      {"/etc/PC1.VTF/(D)20240517vtx134520123.zip", false},
      {"/srv/PC1.VTF/(D)20240517vtx134520123.zip", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsStationArchivePath(c.path, "PC1", roots), c.accepted) << c.path;
  // The folder .VTF is what an empty station name would give, so the empty name has to be refused
  // in its own right.
  EXPECT_FALSE(IsStationArchivePath("/srv/store/.VTF/(D)20240517vtx134520123.zip", "", roots));
}

TEST(WrittenRanges, MergesOverlapsAndFindsTheFirstHole) {
  TWrittenRanges ranges;
  // FirstGap takes the file's size and answers the first unwritten offset below it. Size 0 has no
  // such offset, so even an empty set has no gap.
  EXPECT_EQ(ranges.FirstGap(0), std::nullopt);
  EXPECT_EQ(ranges.FirstGap(10), 0);
  ranges.Add(100, 50);  // a later piece first
  ranges.Add(0, 60);
  EXPECT_EQ(ranges.FirstGap(150), 60);
  // Bytes 60-99 touch 0-59 and 100-149 without overlapping them, and the three still have to join
  // into the single range 0-149.
  ranges.Add(60, 40);
  EXPECT_EQ(ranges.RangeCount(), 1u);
  EXPECT_EQ(ranges.FirstGap(150), std::nullopt);
  ranges.Add(10, 5);  // going back to patch a header changes nothing
  EXPECT_EQ(ranges.RangeCount(), 1u);
  // Bytes the file has beyond what was written are a hole, whatever was received last.
  EXPECT_EQ(ranges.FirstGap(151), 150);
  // Bytes 200-209 reach the file's end but leave 150-199 open, so the hole is still found at 150.
  ranges.Add(200, 10);
  EXPECT_EQ(ranges.FirstGap(210), 150);
}

TEST(ArchivePieces, RecordsBelongToTheirStation) {
  TArchivePieces pieces;
  pieces.Begin("/s/PC1.VTF/a.zip", "PC1");
  EXPECT_TRUE(pieces.KnownFor("/s/PC1.VTF/a.zip", "pc1"));
  EXPECT_FALSE(pieces.KnownFor("/s/PC1.VTF/a.zip", "PC2"));
  pieces.Written("/s/PC1.VTF/a.zip", "PC1", 0, 10);
  // Damage is kept apart from coverage: bytes 0-9 are written without a gap, and the record is
  // still damaged.
  pieces.MarkDamaged("/s/PC1.VTF/a.zip", "PC1");
  auto record = pieces.Take("/s/PC1.VTF/a.zip");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->damaged);
  EXPECT_EQ(record->written.FirstGap(10), std::nullopt);
  // The first Take removed the record, so a second one for the same path finds nothing.
  EXPECT_FALSE(pieces.Take("/s/PC1.VTF/a.zip"));
}

// PeriodicallyFull 3, DiffCount 0, daily: jobs 1-3 differential, 4 full, 5-6 differential,
// 7 full.
TEST(PeriodicFull, EveryThirdDifferentialIsFollowedByAFullBackup) {
  TTask task;
  task.ScheduleType = stDaily;
  task.PeriodicallyFull = 3;
  task.DiffCount = 0;
  const bool expected_full[] = {false, false, false, true, false, false, true};
  const int32_t expected_count[] = {1, 2, 3, 1, 2, 3, 1};
  for (int job = 0; job < 7; ++job) {
    // The date is the same for all seven jobs, so DiffCount alone drives the sequence.
    bool full = IsFullBackup(task, PeriodicFullDue(task, 45000.5));
    EXPECT_EQ(full, expected_full[job]) << "job " << job + 1;
    task.DiffCount = NextDiffCount(task);
    EXPECT_EQ(task.DiffCount, expected_count[job]) << "job " << job + 1;
  }
  // PeriodicallyFull keeps its default here, which counts as off, so the 7 is neither raised nor
  // reset.
  TTask off;
  off.DiffCount = 7;
  EXPECT_EQ(NextDiffCount(off), 7);
  TTask full;
  // The task's own type is enough: btFull gives a full backup even when the periodic rule answers
  // false.
  full.BackType = btFull;
  EXPECT_TRUE(IsFullBackup(full, false));
}

TEST(BackupTexts, FileCountDropOnlyBelowEightyPercent) {
  TArchiveStatistics before, now;
  before.files = 100;
  now.files = 70;
  EXPECT_EQ(FileCountDropText(now, before),
            "Aktualna kopia zawiera znacznie mniej plików niż kopia poprzednia (spadek: "
            "-30.00 %)");
  // Exactly 80 % raises no warning; the share has to be lower.
  now.files = 80;
  EXPECT_EQ(FileCountDropText(now, before), std::nullopt);
  // An empty previous backup gives no base for a percentage, so there is no text.
  before.files = 0;
  now.files = 1;
  EXPECT_EQ(FileCountDropText(now, before), std::nullopt);
}

TEST(BackupTexts, ResultTextWithAndWithoutFragments) {
  TArchiveStatistics s;
  s.files = 12;
  s.stored_files = 3;
  s.archive_size = 1536;
  // The ratio is already in percent and is only rounded, 45.678 to 45.68.
  s.compression_ratio = 45.678;
  s.duration = (3600.0 + 2 * 60 + 5) / 86400.0;
  TDateTime now = EncodeDateTime(2024, 5, 17, 13, 45, 20);
  EXPECT_EQ(BackupResultText("DOKUMENTY", s, 0, now),
            "Zadanie DOKUMENTY wykonane. Zakończono: 2024-05-17 13:45:20, Czas wykonania: 1g 2m "
            "5s, Wyjątki: 0, Pliki: 12 (nowe: 3), Rozmiar: 1.5 KB, Kompresja: 45.68%");
  // A fragment count above zero adds the part after the slash, which the first text leaves out.
  // The size unit changes as well: 1536 / 1024 gives 1.5 KB, while 900 stays in bytes.
  s.stored_fragments = 4;
  s.duration = 0;
  s.archive_size = 900;
  EXPECT_EQ(BackupResultText("D", s, 2, now),
            "Zadanie D wykonane. Zakończono: 2024-05-17 13:45:20, Czas wykonania: 0s, Wyjątki: "
            "2, Pliki: 12 (nowe: 3 / 4 fragmenty), Rozmiar: 900 B, Kompresja: 45.68%");
}

TEST(ArchiveWrite, RetriesUntilTheWriteSucceeds) {
  int calls = 0;
  PieceWriter flaky = [&](const std::string&, int64_t offset, std::span<const uint8_t> data) {
    TPieceWrite w;
    // Two calls fail and the third succeeds, so two of the five attempts stay unused. The {}
    // passed below is an empty should_stop, and calling an empty std::function throws, so it has
    // to be checked before use.
    if (++calls < 3) {
      w.error = ENOSPC;
      return w;
    }
    w.ok = true;
    w.reached = offset;
    w.written = static_cast<int64_t>(data.size());
    return w;
  };
  uint8_t bytes[4] = {1, 2, 3, 4};
  WriteArchivePiece("/x/a.zip", 8, bytes, 5, std::chrono::milliseconds(1), {}, flaky);
  EXPECT_EQ(calls, 3);
}

TEST(ArchiveWrite, AShortWriteIsAFailureWithItsDetails) {
  PieceWriter shortw = [](const std::string&, int64_t offset, std::span<const uint8_t>) {
    TPieceWrite w;
    w.ok = true;
    w.handle = 7;
    w.reached = offset;
    w.written = 2;
    return w;
  };
  uint8_t bytes[4] = {};
  try {
    WriteArchivePiece("/x/a.zip", 8, bytes, 2, std::chrono::milliseconds(1), {}, shortw);
    FAIL();
  } catch (const EVTXException& e) {
    EXPECT_EQ(e.Code(), 5000);
    std::string text = e.what();
    // The text opens with error 0 because the writer set none. The value after B= is left
    // unchecked; the next check covers the size 4, the wanted offset 8, the reached offset 8 and
    // the 2 bytes written.
    EXPECT_EQ(text.rfind("Błąd zapisu danych do pliku \"/x/a.zip\". 0, H=7, B=", 0), 0u) << text;
    EXPECT_NE(text.find(", BS=4, O=8, S=8, NW=2 "), std::string::npos) << text;
  }
}

TEST(ArchiveWrite, StopsAtOnceWhenTheConnectionCloses) {
  std::atomic<int> calls{0};
  PieceWriter failing = [&](const std::string&, int64_t, std::span<const uint8_t>) {
    ++calls;
    TPieceWrite w;
    w.error = EIO;
    return w;
  };
  // Atomic because the closer thread sets it while the writing thread reads it through
  // should_stop.
  std::atomic<bool> closed{false};
  uint8_t bytes[1] = {};
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    closed = true;
  });
  // 300 attempts a minute apart would take hours; a closed connection ends it.
  EXPECT_THROW(WriteArchivePiece(
                   "/x/a.zip", 0, bytes, 300, std::chrono::minutes(1),
                   [&] { return closed.load(); }, failing),
               EVTXException);
  // The thread holds a reference to closed, and destroying a std::thread that is still joinable
  // ends the process, so the join comes before the locals go.
  closer.join();
  // A single call shows that should_stop is asked during the pause between attempts, not only
  // after the full minute. Giving up early still ends in the exception.
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace vtx
