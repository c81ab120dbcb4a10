#include "server/net/backup_task.h"

#include <algorithm>

#include "base/comma_text.h"
#include "base/strings.h"
#include "base/text_format.h"
#include "common/archive/archive_statistics.h"
#include "common/archive/archive_store.h"
#include "common/memory_stream.h"
#include "common/packets/packet_kinds.h"
#include "common/settings_cipher.h"
#include "platform/file_io.h"
#include "server/catalog/catalog_layer.h"
#include "server/catalog/store_root.h"
#include "server/model/task_names.h"
#include "server/model/task_terms.h"
#include "server/net/net_errors.h"
#include "server/net/store_path.h"

namespace vtx {
namespace {

constexpr char kNoStationText[] =
    "Błąd wewnętrzny BTC01 - Nie podano nazwy komputera do archiwizacji.";
constexpr char kFailurePrefix[] = "Nie można przeprowadzić archiwizacji. ";
constexpr char kWaitingText[] = "Trwa oczekiwanie na zwolnienie zasobów serwera...";
constexpr char kDisconnectedReason[] = "Zakończenie połączenia";
constexpr uint32_t kConnectionCheckEvery = 4096;  // entries of the file list rebuild

// Holds a preparation slot for as long as the preparation runs.
class SlotHold {
 public:
  SlotHold(PreparationSlots& slots, TBackupTask* job) : slots_(slots), job_(job) {}
  // Runs on each way out of Prepare, a thrown exception included. A slot not given back would stay
  // one of the four for good and keep WaitEmpty from succeeding.
  ~SlotHold() { slots_.Leave(job_); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  PreparationSlots& slots_;
  TBackupTask* job_;
};

}  // namespace

// A delta task with a periodic full copy due counts as full here, so Prepare sends no earlier file
// list. Its fragment sizes are filled in all the same, since those follow the task's own BackType.
bool IsFullBackup(const TTask& task, bool periodic_full) {
  return task.BackType == btFull || periodic_full;
}

// ---- Preparation slots ------------------------------------------------------------------

bool PreparationSlots::TryEnter(TBackupTask* job) {
  std::lock_guard guard(lock_);
  if (jobs_.size() >= kMaxPreparing) return false;
  jobs_.push_back(job);
  return true;
}

void PreparationSlots::Leave(TBackupTask* job) {
  std::lock_guard guard(lock_);
  std::erase(jobs_, job);
  if (jobs_.empty()) emptied_.notify_all();
  freed_.notify_all();
}

size_t PreparationSlots::Count() const {
  std::lock_guard guard(lock_);
  return jobs_.size();
}

bool PreparationSlots::Holds(const TBackupTask* job) const {
  std::lock_guard guard(lock_);
  return std::find(jobs_.begin(), jobs_.end(), job) != jobs_.end();
}

bool PreparationSlots::WaitEmpty(std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  return emptied_.wait_for(guard, timeout, [this] { return jobs_.empty(); });
}

void PreparationSlots::WaitForFree(std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock guard(lock_);
  freed_.wait_for(guard, stop, timeout, [this] { return jobs_.size() < kMaxPreparing; });
}

// ---- The job ----------------------------------------------------------------------------

TBackupTask::TBackupTask(BackupServices& services, PreparationSlots& slots, ArchivePieces& pieces,
                         std::string station, std::string task, uint64_t reserved_peer)
    : services_(services),
      slots_(slots),
      pieces_(pieces),
      station_(std::move(station)),
      log_name_(station_),
      reserved_peer_(reserved_peer),
      task_name_(std::move(task)) {}

TBackupTask::~TBackupTask() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void TBackupTask::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

std::string TBackupTask::TaskName() const {
  std::lock_guard guard(task_lock_);
  return task_name_;
}

void TBackupTask::Execute(std::stop_token stop) {
  std::unique_ptr<TVTXDBAbstractionLayer> db;
  try {
    db = std::make_unique<TVTXDBAbstractionLayer>(services_.catalog);
    Run(*db, stop);
  } catch (const std::exception& e) {
    ReleaseReservation();
    Report(db.get(), e);
  }
  // Set after a failure too, so that Cancel passes over a job that has ended. finished_ comes
  // last, because from then on ReapFinishedLocked may destroy the job, and the destructor joins
  // this thread.
  sent_.store(true);
  finished_.store(true);
}

void TBackupTask::Run(TVTXDBAbstractionLayer& db, std::stop_token stop) {
  LoadTask(db);
  TakePeer();
  try {
    // Only Prepare is covered. If TakePeer throws because the peer is busy, another job holds it,
    // and setting it idle here would take it away from that job.
    Prepare(db, stop);
  } catch (...) {
    ReleasePeerAfterFailure();
    throw;
  }
}

void TBackupTask::LoadTask(IStationSettings& stations) {
  if (!stations.SelectStation(station_))
    throw EVTXBase("Błąd wewnętrzny BTE01 - Komputer nie istnieje w bazie.");
  log_name_ = stations.SelectedName();
  TTask task = stations.FindTask(TaskName());
  // Locked only after TaskName() has returned, which takes the same non-recursive mutex. The name
  // is replaced under the lock because Cancel reads it from another thread.
  std::lock_guard guard(task_lock_);
  task_ = task;
  task_name_ = task.TaskName;
}

void TBackupTask::TakePeer() {
  WorkerPeerRef peer = services_.peers.Get(station_);
  // A reservation holds only for the connection it was made on; a worker that reconnected
  // meanwhile is taken like any other.
  const bool reserved = reserved_peer_ == peer->Id() && peer->GetState() == psPreparing;
  // Cleared before anything below can throw, so that ReleaseReservation does not set a peer idle
  // which another job may hold.
  reserved_peer_ = 0;
  if (!reserved) peer->SetState(psPreparing);
  peer->SetTaskName(task_.TaskName);
  peer_name_ = peer->Name();
  worker_version_ = peer->Version();
}

// A job that fails before it has taken its reserved peer gives the peer back, or the station
// would wait in state 2 for a job that never comes.
void TBackupTask::ReleaseReservation() noexcept {
  if (reserved_peer_ == 0) return;
  try {
    WorkerPeerRef peer = services_.peers.Find(station_);
    if (peer && peer->Id() == reserved_peer_ && peer->GetState() == psPreparing)
      peer->SetState(psIdle);
  } catch (const std::exception&) {
    // The connection went meanwhile; nothing is left to release.
  }
  reserved_peer_ = 0;
}

void TBackupTask::Prepare(TVTXDBAbstractionLayer& db, std::stop_token stop) {
  WaitForSlot(db, stop);
  // Follows WaitForSlot with nothing between them that can throw, so the slot taken there is sure
  // to be given back.
  SlotHold slot(slots_, this);
  CheckCancelled(stop);
  Log(db, 2000, "Wykonywanie zadania...", kLogKindJobStart);
  Log(db, 2000, "Trwają przygotowywania do archiwizacji po stronie serwera...",
      kLogKindPreparation);

  BackupRequest request;
  request.include_list = task_.RangeIncluds;
  request.exclude_list = task_.RangeExcluds;
  if (Trim(request.include_list).empty())
    throw EVTXBackupTask(3000, "Nie podano listy plików do archiwizacji.");

  std::string password = db.CurrentPassword();
  // Without a password the worker would write the archive in the clear, while the task's
  // owner asked for it to be enciphered.
  if (task_.CryptoType != ctNone && password.empty())
    throw EVTXBackupTask(5000,
                         "Zadanie wymaga szyfrowania archiwum, ale nie ustawiono hasła "
                         "szyfrowania archiwów. Dodaj hasło w oknie \"Hasła szyfrowania\".");
  request.password =
      password.empty() ? std::string() : EncryptSettingText(password, peer_name_, true);
  request.encryption = task_.CryptoType;
  const TSettings station = db.LoadSettings();
  request.backup_locked = station.BACKUPLOCKED;
  request.can_suspend = station.BACKUPLOCKEDCANSUSPEND;
  request.can_cancel = station.BACKUPLOCKEDCANCANCEL;
  request.can_delay = station.BACKUPLOCKEDCANDELAY;
  if (task_.BackType == btDelta) {
    request.frag_threshold = station.FRAGTHRESHOLD;
    request.frag_size = station.FRAGSIZE;
  }

  if (!SameMajorMinor(worker_version_, services_.server_version))
    throw EVTXBackupTask(5000, "Niewłaściwa wersja oprogramowania stacji roboczej.");

  const std::string root = StoreRoot(db);
  std::string folder = PrepareStationFolder(db, root);

  bool periodic_full = PeriodicFullDue(task_, db.CurrentTime());
  if (periodic_full) Log(db, 2000, "Okresowa kopia pełna", kLogKindPreparation);

  request.archive_path = MakeArchiveName(folder, task_.TaskName);
  CheckArchivePath(request.archive_path, root);
  services_.run_script_event(db, db, "BeforeBackup",
                             {log_name_, task_.TaskName, request.archive_path});
  if (!IsFullBackup(task_, periodic_full)) request.file_list = EarlierFileList(root, stop);
  // The script may have run for long, and a full backup skips the checks of EarlierFileList, so
  // this is the last chance to notice a stop before the worker gets the request.
  CheckCancelled(stop);
  SendRequest(request);
}

// A slot given back wakes the waiting jobs at once; the poll only bounds how long a job goes
// without seeing that its station went away. The waiting note keeps its own pace, however
// often the job is woken.
void TBackupTask::WaitForSlot(ICatalogLog& log, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto note_every = services_.timing.slot_poll * std::max(1, services_.timing.wait_log_every);
  std::optional<Clock::time_point> next_note;
  while (true) {
    CheckCancelled(stop);
    if (slots_.TryEnter(this)) {
      // A job told to stop between the check and the slot gives the slot back at once.
      if (!stop.stop_requested()) return;
      slots_.Leave(this);
      CheckCancelled(stop);
    }
    if (!next_note || Clock::now() >= *next_note) {
      Log(log, 2000, kWaitingText, kLogKindPreparation);
      next_note = Clock::now() + note_every;
    }
    slots_.WaitForFree(services_.timing.slot_poll, stop);
  }
}

void TBackupTask::CheckCancelled(std::stop_token stop) {
  // A stop request is looked at first, so cancel_reason_ keeps its initial text if it came before
  // the connection was found lost. Once a check has found the station gone, disconnected_ stays
  // set, and a reconnect does not revive the job.
  if (!stop.stop_requested() && !disconnected_ && !services_.peers.IsConnected(station_)) {
    cancel_reason_ = kDisconnectedReason;
    disconnected_ = true;
  }
  if (stop.stop_requested() || disconnected_)
    throw EVTXBackupTask(3000, "Przygotowania przerwane. Powód: " + cancel_reason_);
}

// The root in the form in which the data of the archive is checked when it comes in.
std::string TBackupTask::StoreRoot(IServerSettings& settings) const {
  const std::string typed =
      task_.DestationFolder.empty() ? settings.GetDestationFolder() : task_.DestationFolder;
  const std::optional<std::string> root = CanonicalStoreRoot(typed);
  if (!root) throw EVTXBackupTask(5000, NotAbsoluteStoreRootText(typed));
  return *root;
}

// The worker's data for this path is accepted only by this rule; a path that fails it would
// leave behind an archive that is neither verified nor recorded.
void TBackupTask::CheckArchivePath(const std::string& path, const std::string& root) const {
  if (!IsStationArchivePath(path, peer_name_, {root}))
    throw EVTXBackupTask(
        5000, FormatText("Ścieżka archiwum \"%S\" nie leży w folderze stacji w magazynie archiwów.",
                         {path}));
}

// An unmounted network drive is an ordinary local folder: the station folder made there would
// take the archive onto the local disk, out of the share's reach, so its resource comes first.
std::string TBackupTask::PrepareStationFolder(IServerSettings& settings, const std::string& root) {
  std::string folder = JoinPath({root, log_name_ + std::string(kStationFolderSuffix)});
  const auto& connect = services_.connect_store_resources;
  const bool reachable = !connect || connect(settings, root);
  if (reachable && fs::ForceFolders(folder)) return folder;
  if (reachable && connect && connect(settings, root) && fs::ForceFolders(folder)) return folder;
  throw EVTXBackupTask(5000, FormatText("Nie można utworzyć katalogu docelowego %S.", {folder}));
}

std::vector<uint8_t> TBackupTask::EarlierFileList(const std::string& root, std::stop_token stop) {
  TMemoryStream list;
  // The rebuild asks after every entry. A stop request is seen at once; whether the station
  // is still connected is looked up in the peer list, under the lock every connection thread
  // takes, so only every so many entries: about a millisecond of work apart.
  uint32_t calls = 0;
  // CheckCancelled throws out of the rebuild to end it early. The count starts at 0, so entries 1,
  // 4097 and 8193 look up the connection: a list of 10000 entries does so three times.
  RebuildFileList(WriteCommaText({root}), log_name_, task_.TaskName, list, [&] {
    if (calls++ % kConnectionCheckEvery == 0 || stop.stop_requested()) CheckCancelled(stop);
  });
  return std::move(list.Bytes());
}

void TBackupTask::SendRequest(const BackupRequest& request) {
  TKtPacket packet;
  try {
    packet = BuildBackupRequest(request);
  } catch (const std::exception&) {
    throw EVTXBackupTask(5000, "Błąd wewnętrzny. Komponowanie pakietu nie powiodło się.");
  }
  WorkerPeerRef peer = services_.peers.Get(station_);
  // The record of the archive and the state psBackup are in place before the packet leaves,
  // because the worker may answer with data at once, and data is taken only for an archive already
  // begun.
  pieces_.Begin(request.archive_path, peer->Name(), services_.max_archive_size);
  if (services_.unverified) services_.unverified->Named(request.archive_path, peer->Name());
  peer->SetState(psBackup);
  peer->Send(std::move(packet));
  sent_.store(true);
}

void TBackupTask::ReleasePeerAfterFailure() noexcept {
  try {
    WorkerPeerRef peer = services_.peers.Find(station_);
    if (!peer) return;
    peer->SetState(psIdle);
    // A workstation waiting to shut down must not wait for a backup that will not come.
    if (peer->ShutdownFlag()) peer->Cancel(false);
  } catch (const std::exception&) {
    // The connection went meanwhile; nothing is left to release.
  }
}

void TBackupTask::Report(ICatalogLog* log, const std::exception& failure) noexcept {
  const auto* coded = dynamic_cast<const EVTXException*>(&failure);
  // An EVTXException brings its own level, such as 3000 for a cancelled preparation; others get
  // kLevelError. A log that throws leaves its reason in `why` for report_lost_event.
  int32_t level = coded ? coded->Code() : kLevelError;
  std::string text = kFailurePrefix + std::string(failure.what());
  std::string why = "Brak dostępu do bazy danych.";
  try {
    if (log) {
      log->Log(log_name_, level, text, TaskName(), 0, kLogKindPreparation);
      return;
    }
  } catch (const std::exception& e) {
    why = e.what();
  }
  try {
    if (services_.report_lost_event) services_.report_lost_event(log_name_, text, why);
  } catch (const std::exception&) {
    // Nowhere left to tell.
  }
}

void TBackupTask::Log(ICatalogLog& log, int32_t level, const std::string& text, int32_t kind) {
  log.Log(log_name_, level, text, TaskName(), 0, kind);
}

// ---- The owner --------------------------------------------------------------------------

BackupJobs::BackupJobs(BackupServices services) : services_(std::move(services)) {
  packets_ = std::make_unique<BackupPackets>(
      services_, pieces_,
      [this](const std::string& station, const std::string& task) { Start(station, task); },
      [this] { return stopping_.load(); });
}

BackupJobs::~BackupJobs() {
  std::list<std::unique_ptr<TBackupTask>> jobs;
  {
    std::lock_guard guard(lock_);
    jobs.swap(jobs_);
  }
  // All are told to stop before the first join, so they wind down side by side. The list was
  // swapped out so that the joins happen without the lock.
  for (auto& job : jobs) job->RequestStop();
  jobs.clear();  // each joins as it goes
}

void BackupJobs::Start(const std::string& station, const std::string& task) {
  if (station.empty()) throw EVTXBase(kNoStationText);
  Launch(station, task, 0);
}

bool BackupJobs::StartOnIdleWorker(const std::string& station, const std::string& task) {
  if (station.empty()) throw EVTXBase(kNoStationText);
  WorkerPeerRef peer = services_.peers.Find(station);
  if (!peer || !peer->TryReserve(task)) return false;
  try {
    Launch(station, task, peer->Id());
  } catch (...) {
    // No job exists that would release the reservation, so the peer is freed here; otherwise the
    // station would stay in psPreparing.
    peer->SetState(psIdle);
    throw;
  }
  return true;
}

void BackupJobs::Launch(const std::string& station, const std::string& task,
                        uint64_t reserved_peer) {
  std::lock_guard guard(lock_);
  ReapFinishedLocked();
  auto job =
      std::make_unique<TBackupTask>(services_, slots_, pieces_, station, task, reserved_peer);
  TBackupTask* started = job.get();
  // The list owns the job before its thread runs, so a failing push_back cannot strike while the
  // thread is already at work.
  jobs_.push_back(std::move(job));
  started->Start();
}

std::optional<uint8_t> BackupScheduleTargets::WorkerState(const std::string& station) {
  WorkerPeerRef peer = peers_.Find(station);
  if (!peer) return std::nullopt;
  return peer->GetState();
}

void BackupScheduleTargets::StartBackup(const std::string& station, const std::string& task) {
  // A worker taken since the scheduler looked is left alone: the task stays due.
  jobs_.StartOnIdleWorker(station, task);
}

void BackupJobs::Cancel(IStationSettings& stations, ICatalogLog& log, const std::string& station) {
  WorkerPeerRef peer = services_.peers.Find(station);
  auto send_cancel = [&peer] {
    if (!peer) return;
    try {
      peer->Cancel(false);
    } catch (const std::exception&) {
      // The worker is gone; there is nothing left to cancel there.
    }
  };
  try {
    // Held throughout the loop so that ReapFinishedLocked cannot delete a job in use. Logging and
    // the terms come before the stop, so the note precedes the job's own failure row; if either
    // throws, the job is stopped and the worker told all the same.
    std::lock_guard guard(lock_);
    if (peer && peer->GetState() == psPreparing) {
      for (auto& job : jobs_) {
        if (job->Sent() || !SameName(job->Station(), station)) continue;
        std::string task = job->TaskName();
        try {
          log.LogAs(station, 2000, task, 0, 0, "Trwa anulowanie zadania...");
          if (stations.SelectStation(station)) stations.UpdateTerms(task, false);
        } catch (...) {
          job->RequestStop();
          throw;
        }
        job->RequestStop();
      }
    }
  } catch (...) {
    send_cancel();
    throw;
  }
  send_cancel();
}

std::vector<std::string> BackupJobs::WaitPreparing(std::chrono::milliseconds timeout) {
  std::vector<std::string> stopped;
  if (slots_.WaitEmpty(timeout)) return stopped;
  std::lock_guard guard(lock_);
  for (auto& job : jobs_) {
    // Asked again, because a job may have left its slot since the timeout. A job still waiting for
    // a slot holds none and is not stopped here.
    if (!slots_.Holds(job.get())) continue;
    job->RequestStop();
    stopped.push_back(job->Station());
  }
  return stopped;
}

size_t BackupJobs::Running() {
  std::lock_guard guard(lock_);
  ReapFinishedLocked();
  return jobs_.size();
}

// The caller must hold lock_. Erasing a job joins its thread, which has little left to do once
// Finished is true.
void BackupJobs::ReapFinishedLocked() {
  jobs_.remove_if([](const std::unique_ptr<TBackupTask>& job) { return job->Finished(); });
}

}  // namespace vtx
