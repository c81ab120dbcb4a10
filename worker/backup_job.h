// The backup job (qpiBackUP): checks the request, runs the commands around it, builds the
// archive with the archive writer and streams its bytes to the server as qpiFile pieces at the
// offsets where they belong, then reports the result with qpiBackupFinished.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/date_time.h"
#include "common/archive/blind_decision.h"
#include "common/archive/file_list.h"
#include "common/archive/file_storer.h"
#include "common/archive/zip_writer.h"
#include "common/packets/packet.h"
#include "common/packets/packet_kinds.h"

namespace vtx {
class TFileSnapshot;
}

namespace vtx::worker {

class TClientTask;

inline constexpr char kPreviousJobText[] = "Poprzednie zadanie w toku. Zadanie odrzucone.";
inline constexpr char kBackupAcceptedText[] =
    "Zadanie archiwizacji przyjęte do realizacji przez stację roboczą.";
inline constexpr char kCheckingPathsText[] =
    "Sprawdzanie dostępności ścieżek podanych w zakresie archiwizacji...";
inline constexpr char kNoAccessText[] = "Nie można uzyskać dostępu do: \"%S\". %S";
inline constexpr char kCollectingText[] = "Zbieranie informacji o plikach...";
inline constexpr char kBackupFailedText[] = "Błąd archiwizacji. ";
inline constexpr char kOverallProgressText[] = "Archiwizacja w toku...wykonano %.2F %% zadania";
inline constexpr char kProgressSuffixText[] = " (%S %.2F %%)";
inline constexpr char kCannotOpenText[] = "Nie można otworzyć pliku: %S. %S";
inline constexpr char kCannotOpenShortText[] = "Nie można otworzyć pliku. %S";
inline constexpr char kFolderNoAccessText[] = "Nie można uzyskać dostępu do katalogu \"%S\". %S";
inline constexpr char kRetryShortText[] = "Ponowienie próby otwarcia pliku (%Dx%D). %S";
inline constexpr char kRetryText[] = "Ponowienie próby otwarcia pliku (%Dx%D): %S. %S";
inline constexpr char kSkipWarningText[] = "Archiwizacja w toku... %S. E:%D:%D, %D.";
inline constexpr char kLockedOpenText[] = "Otwarcie zablokowanego pliku: ";
inline constexpr char kLockedCloseText[] = "Zamknięcie zablokowanego pliku.";
inline constexpr char kDriverNotLoadedText[] = "Nie można załadować sterownika. ";
inline constexpr char kNoArchiveNameText[] = "Brak nazwy pliku docelowego";
inline constexpr char kCancelledText[] = "Anulowano";

// The console follows a backup by these lines: one a second while the percent moves.
inline constexpr int64_t kProgressGapMs = 1000;
inline constexpr int64_t kThrottleGapMs = 100;
inline constexpr size_t kSuffixPathLimit = 30;

// Where the backup at shutdown shows its progress and hears the user's cancel. Nothing is
// shown while no shutdown backup runs.
class IBackupNotice {
 public:
  virtual ~IBackupNotice() = default;
  virtual void SetProgress(int32_t percent) = 0;  // -1: collecting the files
  virtual bool CancelRequested() const = 0;
};

// The request as the job uses it, after its checks.
struct PreparedRequest {
  BackupRequest request;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::string task_name;  // "" when the archive name has none
  std::string password;   // deciphered
  int32_t crypto_method = 0;
};

// Checks the request in item order and prepares its lists. Raises EBackupRequestRejected with
// the text and level of the first failing check.
PreparedRequest PrepareRequest(const TKtPacket& packet, const std::string& station_name);

class BackupJob {
 public:
  BackupJob(TClientTask& session, std::stop_token stop, IBackupNotice* notice = nullptr);
  ~BackupJob();
  BackupJob(const BackupJob&) = delete;
  BackupJob& operator=(const BackupJob&) = delete;

  // The whole job for one qpiBackUP. A failure other than the request's, the writer's or a
  // cancel is raised after the ending steps, for the dispatcher to report.
  void Run(const TKtPacket& packet);

  // Answers the storer's and the writer's events as this job does (the job's own, or a
  // test's). The walk's events go to ConfirmFile and FileFailure.
  void ConnectEvents(FileStorer& storer, ZipWriter& writer);

 private:
  void Execute(const PreparedRequest& prepared);
  void WriteArchive(const PreparedRequest& prepared, TDateTime start);
  void CheckPaths(const std::vector<std::string>& include);
  void Finish(const std::string& archive_path);
  ZipWriterOptions WriterOptions(const PreparedRequest& prepared, TDateTime start) const;
  static FileStorerOptions StorerOptions(const PreparedRequest& prepared);

  // Events of the walk, the storer and the writer.
  bool ConfirmFile(const std::string& path);
  void OnFileFailure(FileFailure& failure);
  void RetryFailure(FileFailure& failure);
  void SkipWithWarning(FileFailure& failure);
  void SourceOpened(const std::string& file_name, std::unique_ptr<TStream>& source, DirItem& item);
  void OverallProgress(double percent, ProgressPhase phase, bool& cancel);
  void FileProgress(const std::string& name, double percent, ProgressPhase phase, bool& cancel);
  std::string ProgressSuffix();
  void Throttle();

  // qpiFile pieces, sent again after a network error until they go out.
  void SendArchiveData(const uint8_t* data, const std::string& archive_path, size_t count,
                       int64_t offset);
  void SendArchivePiece(const TKtPacket& piece);
  bool Cancelled() const;
  void Send(int32_t level, const std::string& text);

  TClientTask& session_;
  std::stop_token stop_;
  IBackupNotice* notice_;
  int32_t result_ = kBackupResultFailed;

  TFileDescriptionList file_list_;
  SystemDaylightSavingClock daylight_clock_;
  std::vector<std::string> include_masks_;
  std::vector<std::string> exclude_masks_;
  FileStorer* storer_ = nullptr;
  bool open_locked_files_ = false;
  bool discard_output_ = false;
  int64_t last_progress_time_ = 0;
  std::string last_progress_line_;
  std::string previous_line_file_;  // the file in hand when the previous line went out
  bool snapshot_notice_ = false;
  TFileSnapshot* open_snapshot_ = nullptr;  // the current file's snapshot, while it is open
  int32_t retry_count_ = 0;
  std::string retry_file_;
};

// The dispatcher's entry for qpiBackUP.
void RunBackupJob(TClientTask& session, const TKtPacket& packet, std::stop_token stop);

}  // namespace vtx::worker
