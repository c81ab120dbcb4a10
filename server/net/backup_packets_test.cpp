/*
 * Checks the parts of the backup job that need no connection: the counter that brings round a full
 * backup, the result and warning texts, and the retrying write of archive data. The first test
 * steps a TTask through seven jobs and asks whether each is full before storing the next
 * DiffCount, because the answer depends on the old count. The text tests compare whole Polish
 * strings, so a change in wording or rounding fails them. The write tests pass lambdas as the
 * PieceWriter and judge by the call count or the EVTXException.
 */
#include "server/net/backup_packets.h"

#include <gtest/gtest.h>

#include <atomic>

#include "server/model/task_terms.h"
#include "server/net/backup_task.h"

namespace vtx {
namespace {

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
    bool full = IsFullBackup(task, PeriodicFullDue(task, 45000.5));
    EXPECT_EQ(full, expected_full[job]) << "job " << job + 1;
    // The count is stored after the decision. Job 4 finds 3, is full, and 3 + 1 passes the limit,
    // so the count restarts at 1, not 0. That is why only two differentials stand between job 4
    // and job 7.
    task.DiffCount = NextDiffCount(task);
    EXPECT_EQ(task.DiffCount, expected_count[job]) << "job " << job + 1;
  }
  TTask off;
  off.DiffCount = 7;
  EXPECT_EQ(NextDiffCount(off), 7);
  TTask full;
  full.BackType = btFull;
  EXPECT_TRUE(IsFullBackup(full, false));
}

TEST(BackupTexts, FileCountDropOnlyBelowEightyPercent) {
  ArchiveStatistics before, now;
  before.files = 100;
  // 70 of 100 files is below 80 %, and the text gives the change with its sign, -30.00 %.
  now.files = 70;
  EXPECT_EQ(FileCountDropText(now, before),
            "Aktualna kopia zawiera znacznie mniej plików niż kopia poprzednia (spadek: "
            "-30.00 %)");
  now.files = 80;
  EXPECT_EQ(FileCountDropText(now, before), std::nullopt);
  before.files = 0;
  now.files = 1;
  EXPECT_EQ(FileCountDropText(now, before), std::nullopt);
}

TEST(BackupTexts, ResultTextWithAndWithoutFragments) {
  ArchiveStatistics s;
  s.files = 12;
  s.stored_files = 3;
  s.archive_size = 1536;
  s.compression_ratio = 45.678;
  // A duration is a fraction of a day: 3600 + 120 + 5 = 3725 seconds over 86400, printed as 1g 2m
  // 5s.
  s.duration = (3600.0 + 2 * 60 + 5) / 86400.0;
  TDateTime now = EncodeDateTime(2024, 5, 17, 13, 45, 20);
  EXPECT_EQ(BackupResultText("DOKUMENTY", s, 0, now),
            "Zadanie DOKUMENTY wykonane. Zakończono: 2024-05-17 13:45:20, Czas wykonania: 1g 2m "
            "5s, Wyjątki: 0, Pliki: 12 (nowe: 3), Rozmiar: 1.5 KB, Kompresja: 45.68%");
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
    PieceWrite w;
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
    PieceWrite w;
    // The writer reports success with 2 of 4 bytes written, so ok alone must not end the retries.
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
    EXPECT_EQ(text.rfind("Błąd zapisu danych do pliku \"/x/a.zip\". 0, H=7, B=", 0), 0u) << text;
    EXPECT_NE(text.find(", BS=4, O=8, S=8, NW=2 "), std::string::npos) << text;
  }
}

TEST(ArchiveWrite, StopsAtOnceWhenTheConnectionCloses) {
  std::atomic<int> calls{0};
  PieceWriter failing = [&](const std::string&, int64_t, std::span<const uint8_t>) {
    ++calls;
    PieceWrite w;
    w.error = EIO;
    return w;
  };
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
  closer.join();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace vtx
