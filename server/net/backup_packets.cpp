/*
 * Handles three packets of a worker's connection: a piece of an archive, the end of a backup job
 * and the shutdown of the station. A piece is written at its offset and then noted in pieces_; the
 * end packet takes that record out, and JobEnd verifies the archive, logs the outcome and runs the
 * follow-up steps. An archive without a record for the peer's station is turned away before its
 * file is touched. A failed write sets the connection's critical failure, after which its further
 * pieces are dropped.
 */
#include "server/net/backup_packets.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cmath>
#include <new>
#include <thread>

#include "base/date_time.h"
#include "base/human_texts.h"
#include "base/text_format.h"
#include "common/archive/archive_errors.h"
#include "common/archive/archive_store.h"
#include "common/packets/packet_kinds.h"
#include "platform/file_io.h"
#include "server/catalog/backup_log_queries.h"
#include "server/catalog/catalog_layer.h"
#include "server/model/task_terms.h"
#include "server/net/net_errors.h"

namespace vtx {
namespace {

constexpr char kCriticalWriteText[] =
    "Nastąpi anulowanie zadania i odłączenie stacji roboczej z powodu wystąpienia błędu "
    "krytycznego.";
constexpr char kDamagedPrefix[] = "Archiwum zawiera błędy! Kod błędu: ";
constexpr std::chrono::milliseconds kStopCheckStep{50};

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
  return path.substr(path.rfind('/') + 1);
}

// Sleeps in short steps so that a closed connection or a stopping server ends the wait soon.
bool PauseUnlessStopped(std::chrono::milliseconds pause, const std::function<bool()>& should_stop) {
  auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) {
    if (should_stop && should_stop()) return false;
    // The deadline can pass between the loop's test and this line; a negative sleep simply returns
    // at once. A pause of 120 ms sleeps about 50, 50 and 20 ms.
    auto left = until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, kStopCheckStep));
  }
  // Asked once more, so that a stop during the last step, or with a pause of zero, still counts.
  return !(should_stop && should_stop());
}

// The busy mark keeps the idle check from closing the connection while the server writes or
// verifies for it.
class BusyMark {
 public:
  explicit BusyMark(TWorkerPeer& peer) : peer_(peer) { peer_.SetBusy(true); }
  ~BusyMark() { peer_.SetBusy(false); }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  TWorkerPeer& peer_;
};

}  // namespace

// ---- Writing pieces ---------------------------------------------------------------------

PieceWrite WritePieceOnce(const std::string& path, int64_t offset, std::span<const uint8_t> data) {
  // Failures are returned in the result, not thrown, so that the caller can decide whether to try
  // again.
  PieceWrite result;
  // There is no O_TRUNC, because pieces come in separate calls and in any order, and truncating
  // would wipe the earlier ones. A write beyond the current end leaves a hole that reads as zeros,
  // so the file's size alone does not show what is missing.
  fs::UniqueFd fd = fs::OpenPath(path, O_WRONLY | O_CREAT, 0640);
  if (!fd.Valid()) {
    result.error = errno;
    return result;
  }
  result.handle = fd.Get();
  result.reached = offset;
  while (result.written < static_cast<int64_t>(data.size())) {
    ssize_t n = pwrite(fd.Get(), data.data() + result.written, data.size() - result.written,
                       offset + result.written);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 sets no errno, so EIO stands for it; going on instead could loop forever
    // without progress.
    if (n <= 0) {
      result.error = n < 0 ? errno : EIO;
      return result;
    }
    // A short write goes on from where it stopped: if 60 of 100 bytes at offset 1000 were taken,
    // the next call writes 40 bytes at 1060.
    result.written += n;
  }
  result.ok = true;
  return result;
}

void WriteArchivePiece(const std::string& path, int64_t offset, std::span<const uint8_t> data,
                       int attempts, std::chrono::milliseconds retry,
                       const std::function<bool()>& should_stop, const PieceWriter& writer) {
  // Each attempt writes the whole piece again from its start, which is harmless because the same
  // bytes go to the same offset. If attempts is 0 or less, the loop is skipped and the function
  // throws.
  PieceWrite last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    last = writer(path, offset, data);
    // The writer can be replaced, so its ok is not enough: the position and the byte count it
    // reports must match the request too.
    if (last.ok && last.reached == offset && last.written == static_cast<int64_t>(data.size()))
      return;
    // There is no pause after the last attempt. A stop during a pause also leads to the throw
    // below, so a caller never takes an abandoned piece for a written one.
    if (attempt == attempts || !PauseUnlessStopped(retry, should_stop)) break;
  }
  throw EVTXException(
      kLevelError,
      FormatText("Błąd zapisu danych do pliku \"%s\". %D, H=%D, B=%D, BS=%D, O=%D, S=%D, NW=%D %S",
                 {path, last.error, last.handle,
                  static_cast<int64_t>(reinterpret_cast<uintptr_t>(data.data())),
                  static_cast<int64_t>(data.size()), offset, last.reached, last.written,
                  last.error ? SystemErrorText(last.error) : std::string()}));
}

int FlushArchiveToDisk(const std::string& archive_path) {
  // The result is 0 or the errno of the first step that failed; the folder is not flushed when
  // flushing the file failed.
  if (!fs::FlushFile(archive_path)) return errno;
  if (!fs::FlushFolder(FolderOf(archive_path))) return errno;
  return 0;
}

// ---- Texts and counts -------------------------------------------------------------------

int32_t NextDiffCount(const TTask& task) {
  // The counter runs from 1 to PeriodicallyFull and starts over: with a setting of 3, a count of 2
  // gives 3, and 3 gives 1. A setting of 0 or less leaves it as it is.
  if (task.PeriodicallyFull <= 0) return task.DiffCount;
  int32_t next = task.DiffCount + 1;
  return next > task.PeriodicallyFull ? 1 : next;
}

std::string BackupResultText(const std::string& task, const ArchiveStatistics& s, int64_t problems,
                             TDateTime now) {
  std::string head = FormatText("Zadanie %S wykonane. ", {task});
  std::string compression = fmt::format("{:.2f}", static_cast<double>(s.compression_ratio));
  std::string when = DateTimeText(now);
  std::string duration = DurationText("0s", s.duration);
  std::string size = SizeText(1, s.archive_size);
  if (s.stored_fragments > 0)
    return head + FormatText(
                      "Zakończono: %S, Czas wykonania: %S, Wyjątki: %D, Pliki: %D (nowe: "
                      "%D / %D fragmenty), Rozmiar: %S, Kompresja: %S%%",
                      {when, duration, problems, s.files, s.stored_files, s.stored_fragments, size,
                       compression});
  return head + FormatText(
                    "Zakończono: %S, Czas wykonania: %S, Wyjątki: %D, Pliki: %D (nowe: "
                    "%D), Rozmiar: %S, Kompresja: %S%%",
                    {when, duration, problems, s.files, s.stored_files, size, compression});
}

std::optional<std::string> FileCountDropText(const ArchiveStatistics& now,
                                             const ArchiveStatistics& before) {
  // Without files in the earlier backup there is nothing to compare, and the division below would
  // be by zero. Otherwise 60 files after 80 make 75 percent, which is reported as a drop of 25.00,
  // while 64 after 80 is exactly 80 percent and stays silent.
  if (before.files <= 0) return std::nullopt;
  double percent = static_cast<double>(now.files) / static_cast<double>(before.files) * 100.0;
  if (percent >= 80.0) return std::nullopt;
  return "Aktualna kopia zawiera znacznie mniej plików niż kopia poprzednia (spadek: -" +
         fmt::format("{:2.2f}", 100.0 - percent) + " %)";
}

// ---- The end of one job -----------------------------------------------------------------

// The steps after qpiBackupFinished of a job that the server started, with the record of
// what its archive got, the connection's peer and a catalog object of the connection's
// thread. Log failures never stop the steps that follow them.
class BackupPackets::JobEnd {
 public:
  // The object keeps references to the owner, the peer and the catalog, so all three must outlive
  // it; the end packet's data and the record are its own.
  JobEnd(BackupPackets& owner, TWorkerPeer& peer, TVTXDBAbstractionLayer& db,
         BackupFinished finished, ArchivePieces::Record record)
      : owner_(owner),
        peer_(peer),
        db_(db),
        finished_(std::move(finished)),
        record_(std::move(record)),
        task_(peer.TaskName()) {
    // A peer without a task name gets the one derived from the archive's file name. It is read
    // from finished_, as the parameter has been moved from by now.
    if (task_.empty()) {
      task_ = TaskNameFromArchive(FileNameOf(finished_.archive_path));
      peer_.SetTaskName(task_);
    }
  }

  // An aborted or failed job loses its archive without verification; only a reported success is
  // checked. AfterJob runs in all three cases.
  void Run() {
    if (finished_.result == kBackupResultAborted) {
      Log(3000, "Archiwizacja anulowana.", kLogKindJobResult);
      DeleteArchive();
    } else if (finished_.result != kBackupResultSuccess) {
      Log(5000,
          FormatText("Archiwizacja przerwana z powodu błędu. Kod błędu: %D", {finished_.result}),
          kLogKindJobResult);
      DeleteArchive();
    } else {
      Succeeded();
    }
    // passed_ tells whether verification succeeded, not whether the whole job did: an archive that
    // verified but could not be flushed or recorded is not reported as ended.
    if (!passed_ && owner_.services_.unverified)
      owner_.services_.unverified->Ended(finished_.archive_path);
    AfterJob();
  }

 private:
  void Succeeded() {
    Log(2000, "Archiwizacja zakończona. Trwa weryfikacja nadesłanego pliku ...",
        kLogKindBackupMessage);
    // The mark lasts to the end of this method, so it covers the flush and the recording of the
    // result as well as the verification.
    BusyMark busy(peer_);
    std::optional<ArchiveStatistics> statistics = Verify();
    if (!statistics) return;
    // Wrapped in Step so that an exception from this call cannot skip the flush.
    Step([&] { Passed(); });
    if (!OnDisk()) return;
    try {
      RecordResult(*statistics);
    } catch (const std::exception& e) {
      // The archive is good; only its record is missing.
      Log(5000, std::string("Nie można zapisać wyników archiwizacji. Powód: ") + e.what(),
          kLogKindJobResult);
    }
  }

  // Only a failed verification deletes the archive.
  std::optional<ArchiveStatistics> Verify() {
    std::string passwords;
    try {
      passwords = db_.Passwords();
    } catch (const std::exception& e) {
      // A catalog that cannot give the passwords says nothing about the archive, so the file is
      // kept.
      Log(5000, std::string("Nie można zweryfikować archiwum. Powód: ") + e.what(),
          kLogKindJobResult);
      return std::nullopt;
    }
    // An interrupted read or a lack of memory does not show that the archive is bad. Both are
    // therefore caught before the general handler, the only one that deletes the file; moved below
    // it, they could cost a good archive.
    try {
      CheckAllBytesWritten();
      return ReadArchiveStatistics(owner_.server_stopping_, finished_.archive_path, passwords);
    } catch (const EVTXExceptionBreak& e) {
      Log(3000,
          FormatText("Weryfikacja archiwum została przerwana (%S). Plik \"%S\" pozostawiono bez "
                     "weryfikacji.",
                     {e.what(), finished_.archive_path}),
          kLogKindJobResult);
    } catch (const std::bad_alloc& e) {
      Log(5000, kDamagedPrefix + std::string(e.what()), kLogKindJobResult);
    } catch (const std::exception& e) {
      Log(5000, kDamagedPrefix + std::string(e.what()), kLogKindJobResult);
      DeleteDamaged();
    }
    return std::nullopt;
  }

  // A job is only reported done once a power failure can no longer take its archive: the
  // data and the folder entry that names the file.
  bool OnDisk() {
    const int error = owner_.flusher_(finished_.archive_path);
    if (error == 0) return true;
    Log(5000,
        FormatText("Nie można zapisać na dysku archiwum \"%S\". ", {finished_.archive_path}) +
            SystemErrorText(error),
        kLogKindJobResult);
    return false;
  }

  void Passed() {
    // Set before the call, so that even if the call throws, Run does not report this archive as
    // ended.
    passed_ = true;
    if (owner_.services_.unverified) owner_.services_.unverified->Passed(finished_.archive_path);
  }

  void CheckAllBytesWritten() {
    // The flag is needed besides the ranges: a refused piece may lie beyond the file's present
    // end, where FirstGap, asked only up to the file's size, would not see it.
    if (record_.damaged) throw EVTXInvalidZipFile("Część danych archiwum nie została zapisana.");
    int64_t size = fs::FileSize(finished_.archive_path);
    if (size < 0) return;  // the reader reports the missing file
    // A file of 150 bytes with 0-60 and 100-150 written fails here with position 60, before any
    // time is spent on reading it.
    if (auto gap = record_.written.FirstGap(size))
      throw EVTXInvalidZipFile(
          FormatText("Brak danych archiwum od pozycji %D (rozmiar pliku %D).", {*gap, size}));
  }

  void RecordResult(const ArchiveStatistics& statistics) {
    const std::string station = peer_.Name();
    // The previous statistics must be read before the new line is logged below, or the backup
    // would be compared with itself. A first backup has no earlier line and skips the comparison.
    if (auto last = db_.LastStatisticsLine(station, task_)) {
      if (auto drop = FileCountDropText(statistics, ParseStatisticsLine(*last)))
        LogOrRaise(3000, *drop, kLogKindBackupMessage);
    }
    int64_t problems = db_.CountBackupProblems(station, task_, statistics.start_time);
    // LogOrRaise is used here instead of Log so that a failure reaches the handler in Succeeded,
    // which reports that the results could not be saved.
    LogOrRaise(2000, FormatStatisticsLine(statistics), kLogKindStatistics);
    LogOrRaise(problems == 0 ? 2000 : 3000,
               BackupResultText(task_, statistics, problems, db_.CurrentTime()), kLogKindJobResult);
  }

  void DeleteArchive() { fs::DeleteFile(finished_.archive_path); }

  void DeleteDamaged() {
    const std::string& path = finished_.archive_path;
    bool deleted = fs::DeleteFile(path);
    // Saved at once, because fs::Status may change errno before the message is built. A file that
    // no longer exists counts as removed even if the deletion failed.
    int error = errno;
    if (deleted || !fs::Status(path)) {
      Log(3000, FormatText("Plik \"%S\" był uszkodzony i został usunięty.", {path}),
          kLogKindSystem);
      return;
    }
    Log(5000,
        FormatText("Plik \"%S\" jest uszkodzony, ale nie można go usunąć. ", {path}) +
            SystemErrorText(error),
        kLogKindSystem);
  }

  // The steps that follow every job, whatever its result; each one runs even when one before
  // it failed, so that the peer always returns to idle.
  void AfterJob() {
    Step([&] { db_.UpdateTerms(task_, peer_.ShutdownFlag()); });
    Step([&] {
      // The task is loaded inside each step that needs it, so a failed lookup costs only that
      // step.
      TTask task = db_.FindTask(task_);
      if (task.PeriodicallyFull > 0)
        db_.SaveDiffCount(db_.SelectedName(), task_, NextDiffCount(task));
    });
    // The peer is idle before the script event and the follow-up start, so their length does not
    // delay its return to idle.
    Step([&] { peer_.SetState(psIdle); });
    Step([&] {
      owner_.services_.run_script_event(
          db_, db_, "AfterBackup",
          {peer_.Name(), task_, finished_.archive_path, std::to_string(finished_.result)});
    });
    Step([&] {
      std::string folder = FolderOf(finished_.archive_path);
      // This return leaves only the lambda; the notification after the step is still posted.
      if (folder.empty() || !owner_.services_.follow_up) return;
      TTask task = db_.FindTask(task_);
      owner_.services_.follow_up->AfterBackup(
          db_, {folder, db_.SelectedName(), task_, task.RotationBackup});
    });
    if (NotificationBus* bus = owner_.services_.peers.Bus())
      bus->Post(MakeNotification(kNotifyLogWritten, 0, 1));
  }

  template <typename F>
  void Step(F&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      // Log does not throw, so a failed step ends here and the caller moves on to its next one.
      Log(5000, e.what(), kLogKindSystem);
    }
  }

  void LogOrRaise(int32_t level, const std::string& text, int32_t kind) {
    peer_.LogWithTask(task_, level, text, 0, kind);
  }

  void Log(int32_t level, const std::string& text, int32_t kind) noexcept {
    try {
      LogOrRaise(level, text, kind);
    } catch (const std::exception& e) {
      // When the log cannot be written, the lost text and the reason go to report_lost_event, if
      // one is set. An exception from that is dropped, which lets the method keep its noexcept
      // promise.
      try {
        if (owner_.services_.report_lost_event)
          owner_.services_.report_lost_event(peer_.Name(), text, e.what());
      } catch (const std::exception&) {
        // Nowhere left to tell.
      }
    }
  }

  BackupPackets& owner_;
  TWorkerPeer& peer_;
  TVTXDBAbstractionLayer& db_;
  BackupFinished finished_;
  bool passed_ = false;
  ArchivePieces::Record record_;
  std::string task_;
};

// ---- Handlers ---------------------------------------------------------------------------

BackupPackets::BackupPackets(BackupServices& services, ArchivePieces& pieces, StartJob start_job,
                             std::function<bool()> server_stopping)
    : services_(services),
      pieces_(pieces),
      start_job_(std::move(start_job)),
      server_stopping_(std::move(server_stopping)) {}

std::map<int32_t, PacketRoute> BackupPackets::Routes() {
  // The handlers capture this, so the BackupPackets object must outlive the returned routes.
  std::map<int32_t, PacketRoute> routes;
  routes[qpiFile] = {"Błąd wewnętrzny QPIF01 - [TCPExec] Pusty wskaźnik WP.",
                     [this](TConnectionContext& c, const TKtPacket& p) { OnFile(c, p); }};
  routes[qpiBackupFinished] = {
      "Błąd wewnętrzny QPIBF01 - [TCPExec] Pusty wskaźnik WP.",
      [this](TConnectionContext& c, const TKtPacket& p) { OnFinished(c, p); }};
  routes[qpiSHUTTINGDOWN] = {
      "Błąd wewnętrzny QPISD01 - [TCPExec] Pusty wskaźnik WP.",
      [this](TConnectionContext& c, const TKtPacket& p) { OnShuttingDown(c, p); }};
  return routes;
}

std::unique_ptr<TVTXDBAbstractionLayer> BackupPackets::OpenCatalog(const TWorkerPeer& peer) {
  // Each call opens a new catalog object with the peer's station selected, so handlers on
  // different connections do not share that selection.
  auto db = std::make_unique<TVTXDBAbstractionLayer>(services_.catalog);
  db->SelectStation(peer.Name());
  return db;
}

void BackupPackets::OnFile(TConnectionContext& context, const TKtPacket& packet) {
  if (context.CriticalFailure()) return;
  TWorkerPeer& peer = *context.Peer();
  ArchivePiece piece = ReadArchivePiece(packet);
  const std::string& path = piece.archive_path;
  const std::optional<int64_t> limit = pieces_.SizeLimit(path, peer.Name());
  if (!limit) {
    // Only the first stray piece is logged and answered with a cancel; later ones are dropped
    // silently, which keeps a long transfer from flooding the log.
    if (!peer.FirstStrayData()) return;
    peer.Log(kLevelError,
             FormatText("Odrzucono dane archiwum \"%S\", o które serwer nie prosił w trwającym "
                        "zadaniu tej stacji roboczej. Dalsze takie dane tego połączenia będą "
                        "odrzucane bez wpisu do dziennika.",
                        {path}),
             0, kLogKindSystem);
    // The station's worker goes on with a job that a run of the server before a crash asked
    // for: it is told to stop, or it would refuse every job this run asks for.
    peer.Cancel(false);
    return;
  }
  if (peer.GetState() != psBackup) peer.SetState(psBackup);
  const auto size = static_cast<int64_t>(piece.data.size());
  // Written as a subtraction because offset + size could overflow for a huge offset. With a limit
  // of 1000 and 100 bytes, offset 900 is accepted and 901 refused; a piece larger than the limit
  // makes the right side negative and is refused at any offset.
  if (piece.offset < 0 || piece.offset > *limit - size) {
    // The connection stays open and later pieces are still written, but the mark makes the
    // verification at the job's end fail.
    pieces_.MarkDamaged(path);
    peer.Log(kLevelError,
             FormatText("Odrzucono dane archiwum \"%S\": niewłaściwe położenie %D (rozmiar %D).",
                        {path, piece.offset, size}),
             0, kLogKindBackupMessage);
    return;
  }
  if (peer.TaskName().empty()) peer.SetTaskName(TaskNameFromArchive(FileNameOf(path)));
  // The folder is made only with the piece at offset 0; opening the file can create the file but
  // not its folder.
  if (piece.offset == 0) {
    std::string folder = FolderOf(path);
    if (!fs::ForceFolders(folder))
      throw EVTXException(
          kLevelError,
          FormatText("[QPIFILE] Katalog %S nie istnieje i nie można go utworzyć.", {folder}));
  }
  if (services_.unverified) services_.unverified->Receiving(path, peer.Name());
  WritePiece(context, peer, path, piece.offset, piece.data);
}

void BackupPackets::WritePiece(TConnectionContext& context, TWorkerPeer& peer,
                               const std::string& path, int64_t offset,
                               std::span<const uint8_t> data) {
  try {
    // The mark ends with the try block, so the peer is no longer busy when the handler logs and
    // cancels.
    BusyMark busy(peer);
    WriteArchivePiece(
        path, offset, data, services_.timing.write_attempts, services_.timing.write_retry,
        [&context, this] { return context.Connection().Closed() || server_stopping_(); }, writer_);
  } catch (const std::exception&) {
    // The failure is recorded before anything that can throw is tried: the flag makes OnFile drop
    // the rest of the pieces, and the damage mark stays with the record even if the worker goes on
    // over another connection.
    context.SetCriticalFailure();
    pieces_.MarkDamaged(path);
    try {
      peer.Log(kLevelWarning, kCriticalWriteText);
      peer.Cancel(false);
    } catch (const std::exception&) {
      // The write error below is what matters.
    }
    // Rethrows the write error, not one from the inner try, which has already been handled.
    throw;
  }
  // Reached only after a complete write, so a piece that failed or was cut short never counts as
  // covered.
  pieces_.Written(path, offset, static_cast<int64_t>(data.size()));
}

void BackupPackets::OnFinished(TConnectionContext& context, const TKtPacket& packet) {
  // The method still goes on after asking for the stop: the record carries the damage mark, so
  // even a reported success does not pass verification, and the peer returns to idle.
  if (context.CriticalFailure()) context.RequestStop();
  TWorkerPeer& peer = *context.Peer();
  BackupFinished finished = ReadBackupFinished(packet);
  // Only the end of the job that the server started may delete, verify or move terms: any
  // station's client could name any archive of the station's folder.
  std::optional<ArchivePieces::Record> record = pieces_.Take(finished.archive_path, peer.Name());
  // Take removes the record, so a second end packet for the same archive also lands here and
  // cannot run the job's end twice.
  if (!record) {
    peer.Log(kLevelWarning,
             FormatText("Odrzucono zakończenie archiwizacji pliku \"%S\", o który serwer nie "
                        "prosił w zadaniu tej stacji roboczej. Plik pozostawiono bez zmian.",
                        {finished.archive_path}),
             0, kLogKindSystem);
    ReleaseRefusedJob(peer);
    return;
  }
  auto db = OpenCatalog(peer);
  JobEnd(*this, peer, *db, std::move(finished), std::move(*record)).Run();
}

// The station's worker ended a job that this run of the server never asked for (one that a
// run before a crash started). It runs one backup at a time, so a job of this run still waiting
// for its first data was refused by it: that job is over without having run, its terms stay,
// and the scheduler starts it again.
void BackupPackets::ReleaseRefusedJob(TWorkerPeer& peer) {
  // Begin leaves a station at most one record, so there is at most one job to release. One that
  // already has written bytes is not touched, and the method returns without changing the peer.
  const std::optional<std::string> path = pieces_.ForgetUnstarted(peer.Name());
  if (!path) return;
  if (services_.unverified) services_.unverified->Ended(*path);
  peer.Log(kLevelWarning,
           FormatText("Stacja robocza kończyła zadanie, o które serwer nie prosił, i odrzuciła "
                      "zadanie %S. Zadanie zostanie wykonane ponownie.",
                      {TaskNameFromArchive(FileNameOf(*path))}),
           0, kLogKindSystem);
  // No JobEnd will run for this job, as its record is gone, so the peer is set to idle here.
  peer.SetState(psIdle);
}

void BackupPackets::OnShuttingDown(TConnectionContext& context, const TKtPacket&) {
  TWorkerPeer& peer = *context.Peer();
  if (peer.GetWorkerSettings().BACKUPONSHUTDOWN == 0) {
    peer.Cancel(false);
    return;
  }
  auto db = OpenCatalog(peer);
  const TTaskList tasks = db->LoadTasks();
  const TDateTime now = db->CurrentTime();
  // The start of the next day: a now of 45000.75 gives 45001, so a task due at 45000.9 still
  // belongs to today and one due at 45001.2 does not.
  const TDateTime tomorrow = std::floor(now) + 1;
  // The position is kept in the peer, so each shutdown packet goes on after the task chosen last.
  // When the list is used up, the worker gets a cancel. The list is loaded anew each time, so the
  // position relies on the tasks keeping their order.
  int32_t index = peer.ShutdownTaskIndex();
  std::optional<TTask> chosen;
  while (!chosen && index >= 0 && index < static_cast<int32_t>(tasks.size())) {
    // The index moves on before the test, so a chosen task is not chosen again by the next packet.
    const TTask& task = tasks[index++];
    if (task.BackOnShutdown == bsAlways ||
        (task.BackOnShutdown == bsIfNotRunToday && task.NextTerm < tomorrow))
      chosen = task;
  }
  peer.SetShutdownTaskIndex(index);
  if (!chosen) {
    peer.Cancel(false);
    return;
  }
  // The flag is tested before it is set, which limits the message to the first task of a shutdown.
  // JobEnd later passes the same flag on when it updates the task's terms.
  if (!peer.ShutdownFlag()) peer.Log(kLevelInformation, "Zamykanie systemu...", 0, kLogKindSystem);
  peer.SetShutdownFlag(true);
  if (chosen->BackOnShutdown == bsIfNotRunToday) {
    int32_t passed = 0;
    try {
      // Only the count in passed is wanted; the term that the call returns is ignored.
      NextTermFrom(chosen->ScheduleType, chosen->ScheduleData, &passed, now, chosen->NextTerm);
    } catch (const std::exception&) {
      passed = 0;  // a task without a usable series still runs; it just passed over nothing
    }
    // Keeps the low 32 bits of the term in millionths plus the count. The unsigned casts make the
    // wrap well defined: 45000.5 gives 45000500000, which with a count of 2 becomes 2050827042.
    auto extra = static_cast<int32_t>(static_cast<uint32_t>(
        static_cast<uint64_t>(std::llround(chosen->NextTerm * 1000000.0) + passed)));
    peer.LogWithTask(chosen->TaskName, kLevelInformation,
                     FormatText("Planowanie zadania (SC:%D)...", {passed}), extra,
                     kLogKindScheduled);
  }
  // Started last, when the peer already holds the new position and the shutdown flag.
  start_job_(peer.Name(), chosen->TaskName);
}

}  // namespace vtx
