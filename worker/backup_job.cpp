#include "worker/backup_job.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "base/errors.h"
#include "base/text_format.h"
#include "common/archive/archive_errors.h"
#include "common/archive/archive_store.h"
#include "common/archive/snapshot_opener.h"
#include "common/archive/source_walk.h"
#include "common/archive/vtw_stream.h"
#include "common/archive/wrapper_stream.h"
#include "common/commands.h"
#include "common/reading/file_snapshot.h"
#include "common/reading/vtx_fd.h"
#include "common/settings_cipher.h"
#include "common/version.h"
#include "platform/file_io.h"
#include "platform/priority.h"
#include "platform/socket.h"
#include "worker/backup_paths.h"
#include "worker/command_runner.h"
#include "worker/connection_jobs.h"
#include "worker/session.h"

namespace vtx::worker {
namespace {

// The longest single sleep while a snapshot waits, and so roughly how long a cancel can go
// unnoticed there.
constexpr int64_t kSnapshotSleepStepMs = 50;

// The writer failed: the archive cannot be finished.
class EWriterFailure : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};

// ENOTDIR counts as well, because a path also stops resolving when one of its parent folders has
// been replaced by a file.
bool SourceVanished(int error) {
  return error == ENOENT || error == ENOTDIR;
}

// What another program's hold on a file looks like here (there are no mandatory locks).
bool LockViolation(int error) {
  return error == EAGAIN || error == EBUSY || error == ETXTBSY;
}

// The snapshot behind a source stream at its first fragment, or none.
TFileSnapshot* SnapshotOf(TStream* source) {
  auto* vtw = dynamic_cast<TVTWStream*>(source);
  if (!vtw || vtw->CurrentFragment() != 1 || !vtw->ThroughSnapshot()) return nullptr;
  return dynamic_cast<TFileSnapshot*>(&vtw->Source());
}

std::string ClosingStatistics(const TFileSnapshot& snapshot) {
  return FormatText("Copy-On-Write Memory Usage: %D B, Chunk Count: %D",
                    {snapshot.SavedBytes(), static_cast<int64_t>(snapshot.SavedChunks())});
}

}  // namespace

PreparedRequest PrepareRequest(const TKtPacket& packet, const std::string& station_name) {
  PreparedRequest prepared;
  prepared.request = ReadBackupRequest(packet);
  const BackupRequest& r = prepared.request;
  prepared.include = PreparePathList(r.include_list, true);
  prepared.exclude = PreparePathList(r.exclude_list, false);
  size_t slash = r.archive_path.find_last_of('/');
  prepared.task_name = TaskNameFromArchive(
      slash == std::string::npos ? r.archive_path : r.archive_path.substr(slash + 1));
  prepared.crypto_method = r.encryption;
  // The station name takes part in the deciphering, so it must be the name under which the
  // password was enciphered.
  prepared.password = EncryptSettingText(r.password, station_name, false);
  // A cipher and a password are kept only as a pair: method 0 clears the password, and an empty
  // password sets the method to 0.
  if (prepared.crypto_method == 0) prepared.password.clear();
  if (prepared.password.empty()) prepared.crypto_method = 0;
  return prepared;
}

BackupJob::BackupJob(TClientTask& session, std::stop_token stop, IBackupNotice* notice)
    : session_(session), stop_(std::move(stop)), notice_(notice) {}

BackupJob::~BackupJob() = default;

void BackupJob::Send(int32_t level, const std::string& text) {
  session_.Client().SendMessage(level, text);
}

// One of the three is enough: the session's flag, which a cancel from the notice also sets, the
// end of the session, or the stop token.
bool BackupJob::Cancelled() const {
  return session_.CancelFlag().load() || session_.Terminated() || stop_.stop_requested();
}

void BackupJob::Run(const TKtPacket& packet) {
  // The call returns the slot's former value, so testing and taking the slot are one step and two
  // requests cannot both pass. The early return skips Finish, because the slot belongs to the
  // running job and freeing it here would let another one start beside it.
  if (session_.CompareSetJobSlot(kJobSlotBackup, kJobSlotIdle) != kJobSlotIdle) {
    Send(kLevelWarning, kPreviousJobText);
    return;
  }
  // The job's thread ends with the job, so it is lowered for good; a thread the system would
  // not lower still backs up, only with a larger share of the workstation.
  SetCurrentThreadPriority(session_.Settings().PRIORITY);
  // Cleared only once the slot is ours; any earlier, a refused request would wipe out a cancel
  // meant for the running job.
  session_.CancelFlag() = false;
  // Failure is the starting value, so a rejected request, a broken writer or an unexpected
  // exception needs no assignment of its own.
  result_ = kBackupResultFailed;
  std::exception_ptr unexpected;
  try {
    PreparedRequest prepared = PrepareRequest(packet, session_.StationName());
    Send(kLevelInformation, kBackupAcceptedText);
    Execute(prepared);
  } catch (const EBackupRequestRejected& e) {
    Send(e.Code(), std::string(e.what()) + kBackupRejectedSuffix);
  } catch (const EVTXExceptionBreak&) {
    result_ = kBackupResultAborted;
  } catch (const EWriterFailure& e) {
    // A cancel can also surface as a writer error, and then it is reported as an abort without the
    // error message.
    if (Cancelled()) {
      result_ = kBackupResultAborted;
    } else {
      Send(kLevelError, kBackupFailedText + std::string(e.what()));
    }
  } catch (...) {
    // Held back until Finish is done, so the closing commands, the release of the slot and the
    // final packet are not lost to it.
    unexpected = std::current_exception();
  }
  // The archive path is read straight from the packet, because after a rejection there is no
  // prepared request to take it from.
  Finish(packet.ItemAsText(2));
  if (unexpected) std::rethrow_exception(unexpected);
}

void BackupJob::Execute(const PreparedRequest& prepared) {
  session_.SetCurrentTaskName(prepared.task_name);
  file_list_.LoadFromBuffer(prepared.request.file_list);
  SessionCommandSink sink(session_);
  CommandRunner runner(session_.Services().mounter, session_.Mappings(), sink, stop_);
  const std::string commands = session_.CommandText();
  runner.MapDrives(commands);
  runner.RunGroup(kGroupBeforeBackup, commands,
                  prepared.task_name.empty() ? kUnknownTaskName : prepared.task_name);
  WriteArchive(prepared, Now());
  // A cancel that comes too late to interrupt the writer still makes the job count as aborted.
  result_ = Cancelled() ? kBackupResultAborted : kBackupResultSuccess;
}

// Only warns: an entry that cannot be reached does not stop the backup, and the other entries are
// still collected.
void BackupJob::CheckPaths(const std::vector<std::string>& include) {
  Send(kLevelInformation, kCheckingPathsText);
  for (const std::string& entry : include) {
    AccessCheck check = AccessCheckOf(FoldAnyNameMask(entry));
    // Cleared for each entry so that a value left by an earlier call is not taken for this one's.
    // A failed Status that sets no errno is reported as ENOENT.
    errno = 0;
    int error = 0;
    if (check.folder) {
      // A folder is opened rather than only looked up, since its status can be readable while its
      // listing is not.
      if (!fs::OpenPath(check.path, O_RDONLY | O_DIRECTORY).Valid()) error = errno;
    } else if (!fs::Status(check.path)) {
      error = errno != 0 ? errno : ENOENT;
    }
    if (error != 0)
      Send(kLevelWarning, FormatText(kNoAccessText, {check.path, SystemErrorText(error)}));
  }
  Send(kLevelInformation, kCollectingText);
}

ZipWriterOptions BackupJob::WriterOptions(const PreparedRequest& prepared, TDateTime start) const {
  const BackupRequest& r = prepared.request;
  ZipWriterOptions options;
  options.level = session_.Settings().LEVEL;
  options.crypto_method = prepared.crypto_method;
  options.password = prepared.password;
  options.comment.enabled = true;
  options.comment.start_time = start;
  options.comment.worker_version = session_.Options().version;
  options.comment.original_path = r.archive_path;
  options.comment.computer_name = session_.StationName();
  return options;
}

FileStorerOptions BackupJob::StorerOptions(const PreparedRequest& prepared) {
  const BackupRequest& r = prepared.request;
  FileStorerOptions options;
  options.frag_threshold = r.frag_threshold;
  options.frag_chunk_size = r.frag_size;
  options.open_locked_files = r.backup_locked;
  return options;
}

void BackupJob::WriteArchive(const PreparedRequest& prepared, TDateTime start) {
  const TWorkerSettings settings = session_.Settings();
  // Declared outside the try block, so it outlives the writer that writes into it. After a failure
  // discard_output_ is set before this stream is destroyed, and SendArchiveData then drops
  // whatever it still hands over.
  TZipForgeWrapperStream output(
      prepared.request.archive_path, settings.CACHESIZE,
      [this](const uint8_t* data, const std::string& path, size_t count, int64_t offset) {
        SendArchiveData(data, path, count, offset);
      });
  include_masks_ = ExactIncludeMasks(prepared.include, fs::FolderExists);
  exclude_masks_.clear();
  for (const std::string& entry : prepared.exclude)
    exclude_masks_.push_back(FoldAnyNameMask(entry));
  CheckPaths(prepared.include);
  // One listener for the whole job, started when the first snapshot needs it.
  VtxFdSlot listener;
  SnapshotOptions snapshot_base;
  snapshot_base.driver = &listener;
  snapshot_base.stop = stop_;
  // Sleeps in short steps so that a cancel can break the wait. A wait of 120 ms takes three steps,
  // at 0, 50 and 100, and so lasts about 150 ms.
  snapshot_base.sleep = [this](std::chrono::milliseconds wait) {
    for (int64_t waited = 0; waited < wait.count(); waited += kSnapshotSleepStepMs) {
      if (Cancelled()) throw EVTXExceptionBreak();
      std::this_thread::sleep_for(std::chrono::milliseconds(kSnapshotSleepStepMs));
    }
  };
  FileSnapshotOpener snapshots(snapshot_base);
  FileStorerOptions storer_options = StorerOptions(prepared);
  storer_options.snapshots = &snapshots;
  open_locked_files_ = storer_options.open_locked_files;
  try {
    ZipWriter writer(output, WriterOptions(prepared, start));
    FileStorer storer(writer, storer_options);
    // Valid only while the storer lives inside this block. RetryFailure follows the pointer, so it
    // is cleared after Close and again in both handlers.
    storer_ = &storer;
    ConnectEvents(storer, writer);
    SourceWalk walk;
    walk.on_confirm_file = [this](const std::string& path, bool) { return ConfirmFile(path); };
    walk.on_folder_failure = [this](FileFailure& failure) { OnFileFailure(failure); };
    if (notice_) notice_->SetProgress(-1);
    storer.AddSources(walk.Collect(WriterMasks(prepared.include)));
    // Closing comes before output.Finish, because the writer may still write its last bytes into
    // the stream while it closes.
    writer.Close();
    storer_ = nullptr;
    output.Finish();
  } catch (const EVTXExceptionBreak&) {
    storer_ = nullptr;
    discard_output_ = true;
    throw;
  } catch (const std::exception& e) {
    storer_ = nullptr;
    discard_output_ = true;
    throw EWriterFailure(e.what());
  }
}

void BackupJob::ConnectEvents(FileStorer& storer, ZipWriter& writer) {
  storer_ = &storer;
  storer.on_store_name = [](const std::string& path) { return StoredNameOf(path); };
  storer.after_open_source_file = [this](const std::string& name, std::unique_ptr<TStream>& source,
                                         DirItem& item) { SourceOpened(name, source, item); };
  storer.on_file_failure = [this](FileFailure& failure) { OnFileFailure(failure); };
  storer.decide_unopened = [this](const ArchiveSource& source, DirItem& item) {
    return ApplyEarlierBackupBySize(file_list_, item, source.size, daylight_clock_);
  };
  storer.on_overall_progress = [this](double percent, ProgressPhase phase, bool& cancel) {
    OverallProgress(percent, phase, cancel);
  };
  writer.on_file_progress = [this](const std::string& name, double percent, ProgressPhase phase,
                                   bool& cancel) { FileProgress(name, percent, phase, cancel); };
}

// Runs for every job that took the slot, rejected ones included. The closing commands come first,
// while the slot is still held, so no new backup can start among them.
void BackupJob::Finish(const std::string& archive_path) {
  session_.SetCurrentTaskName({});
  try {
    SessionCommandSink sink(session_);
    CommandRunner runner(session_.Services().mounter, session_.Mappings(), sink, stop_);
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is used
    // as the name.
    std::string task = TaskNameFromArchive(archive_path.substr(archive_path.find_last_of('/') + 1));
    runner.RunGroup(kGroupAfterBackup, session_.CommandText(),
                    task.empty() ? kUnknownTaskName : task);
  } catch (const std::exception& e) {
    // The result must still reach the server; the command's trouble goes to its log.
    Send(kLevelWarning, e.what());
  }
  // Freed before the result is sent: a server that answers the result at once with a new request
  // must not be told that the previous job is still running.
  session_.SetJobSlot(kJobSlotIdle);
  try {
    session_.Client().SendPacket(BuildBackupFinished({archive_path, result_}));
  } catch (const ENetworkError&) {
    // The server learns of the broken connection by itself and fails the job there.
  }
  // The backup at shutdown hands over to the next task (or lets the system go down) here.
}

// ---- archive data ----

void BackupJob::SendArchiveData(const uint8_t* data, const std::string& archive_path, size_t count,
                                int64_t offset) {
  if (archive_path.empty()) throw EVTXBase(kNoArchiveNameText);
  // A cache larger than the largest piece goes out in several pieces: the server refuses a
  // packet above its limit as damaged.
  for (size_t sent = 0; sent < count && !discard_output_;) {
    const size_t size = std::min<size_t>(count - sent, kLargestArchivePiece);
    SendArchivePiece(BuildArchivePiece(
        {offset + static_cast<int64_t>(sent), archive_path, {data + sent, size}}));
    sent += size;
  }
}

void BackupJob::SendArchivePiece(const TKtPacket& piece) {
  // The number of attempts is not limited; a broken connection is waited out between sends. The
  // loop ends by success, by a cancel, or when Pause reports false.
  while (!Cancelled()) {
    try {
      session_.Client().SendPacket(piece);
      return;
    } catch (const ENetworkError&) {
      if (!session_.Pause(session_.Settings().RESENDINTERVAL)) break;
    }
  }
  // Nothing more of this archive can reach the server.
  discard_output_ = true;
  throw EVTXExceptionBreak(kCancelledText);
}

// ---- events ----

bool BackupJob::ConfirmFile(const std::string& path) {
  // Copied into the session's flag so that the other places that poll Cancelled see the user's
  // cancel too.
  if (notice_ && notice_->CancelRequested()) session_.CancelFlag() = true;
  if (Cancelled()) throw EVTXExceptionBreak(kCancelledText);
  Throttle();
  bool included = false;
  for (const std::string& mask : include_masks_) {
    if (MatchesIncludeMask(path, mask)) {
      included = true;
      break;
    }
  }
  if (!included) return false;
  // Exclusion wins: a path that matched an include mask is still dropped by a single matching
  // exclude mask.
  for (const std::string& mask : exclude_masks_)
    if (MatchesExcludeMask(path, mask)) return false;
  return true;
}

void BackupJob::OnFileFailure(FileFailure& failure) {
  switch (failure.code) {
    case kZipErrorOpen:
      open_snapshot_ = nullptr;
      // A file removed since the walk found it is simply not there any more.
      if (SourceVanished(failure.system_error)) {
        failure.action = FileFailureAction::fxaIgnore;
        return;
      }
      // The file name is added only when the message does not hold it already, so the log does not
      // name the file twice.
      failure.message = failure.message.find(failure.file_name) == std::string::npos
                            ? FormatText(kCannotOpenText, {failure.file_name, failure.message})
                            : FormatText(kCannotOpenShortText, {failure.message});
      return SkipWithWarning(failure);
    case kZipErrorSizeChanged:
    case kZipErrorRead:
    case kZipErrorStore:
      return RetryFailure(failure);
    case kZipErrorFolder:
      failure.message = FormatText(kFolderNoAccessText,
                                   {failure.file_name, SystemErrorText(failure.system_error)});
      return SkipWithWarning(failure);
    default:
      return SkipWithWarning(failure);
  }
}

void BackupJob::RetryFailure(FileFailure& failure) {
  open_snapshot_ = nullptr;
  // The count belongs to one file and starts again when a different file fails.
  if (failure.file_name != retry_file_) {
    retry_file_ = failure.file_name;
    retry_count_ = 0;
  }
  ++retry_count_;
  const TWorkerSettings settings = session_.Settings();
  // With READRETRY at 5, failures 1 to 5 are retried and the sixth skips the file.
  if (retry_count_ > settings.READRETRY) return SkipWithWarning(failure);
  failure.action = FileFailureAction::fxaRetry;
  session_.Pause(settings.READRETRYDELAY);
  // Snapshot opening is forced at once when the error looks like a lock, otherwise in the later
  // half of the retries: with READRETRY at 5, from the third failure, since 5 / 2 gives 2.
  if (open_locked_files_ && storer_ &&
      (retry_count_ > settings.READRETRY / 2 || LockViolation(failure.system_error)))
    storer_->SetForceOpenFileManager(true);
  const int force = storer_ && storer_->ForceOpenFileManager() ? 1 : 0;
  const int notice = snapshot_notice_ ? 1 : 0;
  // The short text is enough when the locked-file message has already named the file, or when a
  // slash suggests that the failure text holds a path.
  if (snapshot_notice_ || failure.message.find('/') != std::string::npos) {
    Send(kLevelInformation, FormatText(kRetryShortText, {notice, force, failure.message}));
  } else {
    Send(kLevelInformation,
         FormatText(kRetryText, {notice, force, failure.file_name, failure.message}));
  }
  snapshot_notice_ = false;
}

void BackupJob::SkipWithWarning(FileFailure& failure) {
  failure.action = FileFailureAction::fxaIgnore;
  snapshot_notice_ = false;
  open_snapshot_ = nullptr;
  Send(kLevelWarning, FormatText(kSkipWarningText, {failure.message, failure.system_error,
                                                    failure.system_error, retry_count_}));
}

void BackupJob::SourceOpened(const std::string& file_name, std::unique_ptr<TStream>& source,
                             DirItem& item) {
  // Comes before the snapshot check, whose early return would otherwise leave ordinary files
  // without a decision.
  DecideByEarlierBackup(file_list_, item, source.get(), daylight_clock_);
  TFileSnapshot* snapshot = SnapshotOf(source.get());
  if (!snapshot) return;
  snapshot_notice_ = true;
  open_snapshot_ = snapshot;
  Send(kLevelInformation, kLockedOpenText + file_name);
  Send(kLevelInformation, snapshot->Texts().opening);
  if (!snapshot->Texts().driver_error.empty())
    Send(kLevelWarning, kDriverNotLoadedText + snapshot->Texts().driver_error);
}

void BackupJob::OverallProgress(double percent, ProgressPhase phase, bool& cancel) {
  const int64_t now = session_.Client().Now();
  if (phase != ProgressPhase::ppProcess || now - last_progress_time_ >= kProgressGapMs) {
    std::string line = FormatText(kOverallProgressText, {percent}) + ProgressSuffix();
    // A line that says what the previous one said is left out: a stalled send sends nothing.
    if (phase != ProgressPhase::ppProcess || line != last_progress_line_) {
      Send(kLevelInformation, line);
      last_progress_line_ = std::move(line);
    }
    last_progress_time_ = now;
  }
  if (notice_) {
    notice_->SetProgress(static_cast<int32_t>(std::lround(percent)));
    if (notice_->CancelRequested()) session_.CancelFlag() = true;
  }
  cancel = Cancelled();
}

// The file whose bytes go out is named with its own percent (over all its fragments) once it
// has taken longer than one line: a large file moves the second bar, a small one never
// flashes it.
std::string BackupJob::ProgressSuffix() {
  std::optional<ByteProgress::InHand> in_hand = storer_ ? storer_->FileInHand() : std::nullopt;
  std::string file = in_hand ? in_hand->name : std::string();
  const bool long_in_hand = !file.empty() && file == previous_line_file_;
  previous_line_file_ = std::move(file);
  if (!long_in_hand || in_hand->percent <= 1 || in_hand->percent >= 100) return {};
  return FormatText(kProgressSuffixText,
                    {CompactPath(in_hand->name, kSuffixPathLimit), in_hand->percent});
}

void BackupJob::FileProgress(const std::string&, double percent, ProgressPhase phase,
                             bool& cancel) {
  if (phase == ProgressPhase::ppEnd && snapshot_notice_) {
    snapshot_notice_ = false;
    Send(kLevelInformation, kLockedCloseText);
    if (open_snapshot_) Send(kLevelInformation, ClosingStatistics(*open_snapshot_));
    open_snapshot_ = nullptr;
  }
  cancel = Cancelled();
  if (percent > 0) Throttle();
}

// Slows the backup at priorities below 2 with short sleeps, at most one per kThrottleGapMs for the
// whole session, because the time of the last one is kept there.
void BackupJob::Throttle() {
  const int32_t priority = session_.Priority();
  if (priority >= 2) return;
  std::atomic<int64_t>& last = session_.LastThrottleSleep();
  const int64_t now = session_.Client().Now();
  int64_t previous = last.load();
  // INT64_MIN means no sleep yet and is tested first, since subtracting it could overflow. With a
  // previous sleep at 1000, a call at 1090 returns and one at 1100 goes on.
  if (previous != INT64_MIN && now - previous < kThrottleGapMs) return;
  // If several threads get this far together, one wins the exchange and sleeps; the others return.
  if (!last.compare_exchange_strong(previous, now)) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(priority == 0 ? 20 : 5));
}

void RunBackupJob(TClientTask& session, const TKtPacket& packet, std::stop_token stop) {
  BackupJob job(session, std::move(stop));
  job.Run(packet);
}

}  // namespace vtx::worker
