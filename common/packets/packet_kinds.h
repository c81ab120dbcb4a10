// Every packet kind with its items: one Build function per kind and direction, and one Read
// function for each kind that carries something to read. Nothing outside this module touches
// packet bytes.
//
// Read functions do not check the kind: the receiver dispatches on it before it calls them.
// Fields that are views (std::span) point into the packet and live as long as it does.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/date_time.h"
#include "base/errors.h"
#include "common/packets/packet.h"
#include "common/packets/packet_errors.h"
#include "common/packets/packet_stream.h"
#include "common/packets/worker_settings.h"

namespace vtx {

// qpiFatList, S->W: the folder to list; empty or "\\" asks for the list of drives.
struct FatListRequest {
  std::string folder;
};
TKtPacket BuildFatListRequest(const FatListRequest& request);
FatListRequest ReadFatListRequest(const TKtPacket& packet);

// qpiFatList, W->S: the listing (four lines per entry); item 1 is always the int32 1.
struct FatListAnswer {
  std::string listing;
};
TKtPacket BuildFatListAnswer(const FatListAnswer& answer);
FatListAnswer ReadFatListAnswer(const TKtPacket& packet);

// qpiBackUP, S->W.
struct BackupRequest {
  std::string include_list;        // [0] comma text, must not be empty
  std::string exclude_list;        // [1] comma text
  std::string archive_path;        // [2] on the server, must not be empty
  std::vector<uint8_t> file_list;  // [3] earlier backups' file list; empty for a full backup
  uint8_t encryption = 0;          // [4] archive encryption method, 0 none
  std::string password;            // [5] enciphered under the station name
  bool backup_locked = false;      // [6] BACKUPLOCKED
  int32_t frag_threshold = 0;      // [7] FragThreshold, 0 = off
  int32_t frag_size = 0;           // [8] FragSize
  bool can_suspend = false;        // [9] BACKUPLOCKEDCanSuspend
  bool can_cancel = false;         // [10] BACKUPLOCKEDCanCancel
  bool can_delay = false;          // [11] BACKUPLOCKEDCanDelay

  bool operator==(const BackupRequest&) const = default;
};

// A request that the worker rejects: EVTXIvalidArgument with the level at which the worker
// reports it (followed by " Zadanie odrzucone.").
class EBackupRequestRejected : public EVTXIvalidArgument {
 public:
  EBackupRequestRejected(int32_t code, const std::string& text)
      : EVTXIvalidArgument(text), code_(code) {}
  int32_t Code() const noexcept { return code_; }

 private:
  int32_t code_;
};

inline constexpr char kBackupRejectedSuffix[] = " Zadanie odrzucone.";

TKtPacket BuildBackupRequest(const BackupRequest& request);
// Applies the worker's checks in item order; the first failing one raises
// EBackupRequestRejected with its text.
BackupRequest ReadBackupRequest(const TKtPacket& packet);

// qpiBackupFinished, W->S.
inline constexpr int32_t kBackupResultSuccess = 0;
inline constexpr int32_t kBackupResultAborted = static_cast<int32_t>(0x80004004u);  // E_ABORT
inline constexpr int32_t kBackupResultFailed = static_cast<int32_t>(0x80004005u);   // E_FAIL
struct BackupFinished {
  std::string archive_path;
  int32_t result = kBackupResultFailed;
};
TKtPacket BuildBackupFinished(const BackupFinished& finished);
BackupFinished ReadBackupFinished(const TKtPacket& packet);

// Raw items that a kind cannot do without (file data, program files) raise
// EKTPInvalidParameter when they are missing; fixed-size items of another size raise it too.

// qpiFile, W->S: a piece of archive data to write at `offset` of the archive file. A piece
// carries at most kLargestArchivePiece bytes, whatever the worker's cache holds, so that it
// always fits in a packet the server accepts.
inline constexpr int32_t kLargestArchivePiece = 16 * 1024 * 1024;
// The whole packet of the largest piece, with room for the offset and the longest path.
inline constexpr int32_t kLargestArchivePacket = kLargestArchivePiece + 64 * 1024;
static_assert(kLargestArchivePacket <= kDefaultMaxPacketSize);
struct ArchivePiece {
  int64_t offset = 0;
  std::string archive_path;
  std::span<const uint8_t> data;
};
TKtPacket BuildArchivePiece(const ArchivePiece& piece);
ArchivePiece ReadArchivePiece(const TKtPacket& packet);

// qpiFile, S->W: a piece of a restored file (or a folder) for the workstation.
inline constexpr int32_t kFileAttributeDirectory = 0x10;
inline constexpr int32_t kRestoreOverwrite = 1;
inline constexpr int32_t kRestoreBesideIfInUse = 2;
inline constexpr int32_t kLargestRestorePiece = 1048576;
struct RestorePiece {
  int64_t offset = 0;
  int32_t attributes = 0;  // Windows attribute bits, set after the data is written
  int32_t dos_time = 0;    // modification time, DOS form, local time
  int32_t options = 0;     // kRestoreOverwrite | kRestoreBesideIfInUse
  std::string target_path;
  std::span<const uint8_t> data;
};
TKtPacket BuildRestorePiece(const RestorePiece& piece);
RestorePiece ReadRestorePiece(const TKtPacket& packet);

// qpiMessage, W->S. An empty text is never sent.
struct WorkerMessage {
  std::string text;
  int32_t level = kLevelInformation;
};
TKtPacket BuildWorkerMessage(const WorkerMessage& message);
WorkerMessage ReadWorkerMessage(const TKtPacket& packet);

// qpiTime: the worker's request has no items; the server's answer carries its time in UTC.
TKtPacket BuildTimeRequest();
TKtPacket BuildTimeAnswer(const SystemTime& utc);
// Item 0 must be the 16-byte SYSTEMTIME record, else EKTPInvalidParameter.
SystemTime ReadTimeAnswer(const TKtPacket& packet);

// qpiWorkerVersion, W->S (older workers only): the worker's version text.
TKtPacket BuildWorkerVersion(const std::string& version);
std::string ReadWorkerVersion(const TKtPacket& packet);

// qpiWorkerUpgrade, S->W: the complete new worker and upgrader program files.
struct WorkerUpgrade {
  std::span<const uint8_t> worker_program;
  std::span<const uint8_t> upgrader_program;
};
TKtPacket BuildWorkerUpgrade(const WorkerUpgrade& upgrade);
WorkerUpgrade ReadWorkerUpgrade(const TKtPacket& packet);

// qpiNOOP, W->S: 2048 zero bytes, so the packet is 2064 bytes; the server ignores it.
inline constexpr size_t kNoopPaddingSize = 2048;
TKtPacket BuildNoop();

// qpiSETCONNECTION, W->S: the first packet of every connection.
struct Registration {
  std::string station_name;
  std::string version;  // "a.b.c.d"; "0.0" without version information, "?.?.?.?" unreadable
};
TKtPacket BuildRegistration(const Registration& registration);
Registration ReadRegistration(const TKtPacket& packet);

// qpiCANCEL, S->W: one int32 0 that the worker does not read.
TKtPacket BuildCancel();

// qpiSettings, S->W. A block of another length raises EVTXException(3000) with
// kSettingsRefusedText.
TKtPacket BuildSettings(const TWorkerSettings& settings);
TWorkerSettings ReadSettings(const TKtPacket& packet);

// qpiSHUTTINGDOWN, W->S: no items.
TKtPacket BuildShuttingDown();

// qpiExecCommand: S->W one enciphered command; W->S a piece of its output. Same layout.
TKtPacket BuildExecCommand(const std::string& text);
std::string ReadExecCommand(const TKtPacket& packet);

// Internal kinds, built by the worker for its own job threads.
inline constexpr char kRunOnStartGroup[] = "ONSTART";
TKtPacket BuildServerTimeRequest();
TKtPacket BuildSendNoop();
TKtPacket BuildBackupBeforeShutdown();
TKtPacket BuildRunOnStart(const std::string& group = kRunOnStartGroup);
std::string ReadRunOnStart(const TKtPacket& packet);

}  // namespace vtx
