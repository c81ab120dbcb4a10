// The packets of a backup job that the worker sends, handled on its connection's thread:
// archive data (qpiFile) written at its offset, the job's end (qpiBackupFinished) with the
// archive's verification, the statistics and result lines, the terms and what follows, and
// the choice of a task when the workstation shuts down (qpiSHUTTINGDOWN).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/archive/archive_statistics.h"
#include "common/packets/packet.h"
#include "server/net/archive_pieces.h"
#include "server/net/backup_services.h"
#include "server/net/connection_context.h"

namespace vtx {

class TVTXDBAbstractionLayer;

// One attempt to write a piece of archive data.
struct PieceWrite {
  bool ok = false;
  int error = 0;         // errno of the failure
  int handle = -1;       // the file's descriptor while it was open
  int64_t reached = -1;  // the offset the attempt got to
  int64_t written = 0;   // bytes written
};
using PieceWriter = std::function<PieceWrite(const std::string& path, int64_t offset,
                                             std::span<const uint8_t> data)>;

// Opens the file for writing (created when missing, its contents kept) and writes all bytes
// at the offset.
PieceWrite WritePieceOnce(const std::string& path, int64_t offset, std::span<const uint8_t> data);

// Writes with retry: up to `attempts`, `retry` apart; gives up at once when should_stop
// answers true. After the last failure raises EVTXException(5000) "Błąd zapisu danych do
// pliku ..." with the details of the last attempt.
void WriteArchivePiece(const std::string& path, int64_t offset, std::span<const uint8_t> data,
                       int attempts, std::chrono::milliseconds retry,
                       const std::function<bool()>& should_stop,
                       const PieceWriter& writer = WritePieceOnce);

// Puts a received archive's data and its folder entry on the disk; answers 0 or the errno of
// the failure.
using ArchiveFlusher = std::function<int(const std::string& archive_path)>;
int FlushArchiveToDisk(const std::string& archive_path);

// DiffCount after a job of the task: one more, back to 1 past PeriodicallyFull; unchanged when
// periodic full backups are off.
int32_t NextDiffCount(const TTask& task);

// "Zadanie %S wykonane. Zakończono: ..." for a verified archive.
std::string BackupResultText(const std::string& task, const ArchiveStatistics& statistics,
                             int64_t problems, TDateTime now);
// The file-count warning when the archive holds under 80 % of the files of the previous
// backup; nothing otherwise.
std::optional<std::string> FileCountDropText(const ArchiveStatistics& now,
                                             const ArchiveStatistics& before);

class BackupPackets {
 public:
  using StartJob = std::function<void(const std::string& station, const std::string& task)>;

  BackupPackets(BackupServices& services, ArchivePieces& pieces, StartJob start_job,
                std::function<bool()> server_stopping);

  // Data is written only into the archive of the station's running job: the one the server
  // named in its qpiBackUP, until that job's end.
  void OnFile(TConnectionContext& context, const TKtPacket& packet);
  void OnFinished(TConnectionContext& context, const TKtPacket& packet);
  void ReleaseRefusedJob(TWorkerPeer& peer);
  void OnShuttingDown(TConnectionContext& context, const TKtPacket& packet);

  // The three routes with their missing-peer texts.
  std::map<int32_t, PacketRoute> Routes();

  // Tests put a failing writer in.
  void SetPieceWriter(PieceWriter writer) { writer_ = std::move(writer); }
  // Tests watch when the archive reaches the disk, or make it fail to.
  void SetArchiveFlusher(ArchiveFlusher flusher) { flusher_ = std::move(flusher); }

 private:
  class JobEnd;

  std::unique_ptr<TVTXDBAbstractionLayer> OpenCatalog(const TWorkerPeer& peer);
  void WritePiece(TConnectionContext& context, TWorkerPeer& peer, const std::string& path,
                  int64_t offset, std::span<const uint8_t> data);

  BackupServices& services_;
  ArchivePieces& pieces_;
  StartJob start_job_;
  std::function<bool()> server_stopping_;
  PieceWriter writer_ = WritePieceOnce;
  ArchiveFlusher flusher_ = FlushArchiveToDisk;
};

}  // namespace vtx
