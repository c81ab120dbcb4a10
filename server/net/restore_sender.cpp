/*
 * Streams a file to a connected worker as a series of pieces that share the same attributes, time,
 * options and target path. The peer is looked up and its state checked once, before the disk is
 * touched; after that the loop reads, builds and sends until a read yields nothing. Failures leave
 * by exception, so a normal return means that the last piece was handed to the peer.
 */
#include "server/net/restore_sender.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/date_time.h"
#include "base/errors.h"
#include "common/packets/packet_kinds.h"
#include "platform/file_io.h"
#include "platform/file_stream.h"
#include "server/net/folder_listing_request.h"

namespace vtx {
namespace {

constexpr int32_t kAttributeReadOnly = 0x01;
constexpr int32_t kAttributeArchive = 0x20;

WorkerPeerRef ReadyPeer(TWorkerPeerList& peers, std::string_view station) {
  WorkerPeerRef peer = peers.Find(station);
  if (!peer) throw EVTXBase(kNotConnectedText);
  switch (peer->GetState()) {
    case psPreparing:
    case psBackup:
      throw EVTXBase(kStationBusyText);
    case psUpgrade:
      throw EVTXBase(kStationUpgradingText);
    default:
      return peer;
  }
}

// The Windows attribute bits the worker maps back: folder and read-only.
int32_t AttributesOf(const fs::FileStatus& status) {
  if (status.is_folder) return kFileAttributeDirectory;
  // Only the owner's write bit counts: mode 0644 gives 0x20, mode 0444 gives 0x21.
  return kAttributeArchive | ((status.mode & S_IWUSR) ? 0 : kAttributeReadOnly);
}

}  // namespace

void SendFileToStation(TWorkerPeerList& peers, std::string_view station,
                       const std::string& local_path, const std::string& target_path,
                       int32_t options, std::stop_token stop) {
  if (target_path.empty()) throw EVTXBase(kEmptyTargetText);
  WorkerPeerRef peer = ReadyPeer(peers, station);
  std::optional<fs::FileStatus> status = fs::Status(local_path, true);
  if (!status) RaiseOSError(errno, local_path);
  RestorePiece piece{
      0,       AttributesOf(*status), UnixToDosTime(status->mtime_ns / 1'000'000'000),
      options, target_path,           {}};
  if (status->is_folder) return peer->Send(BuildRestorePiece(piece));
  TFileStream file(local_path, fmOpenRead);
  std::vector<uint8_t> buffer(kLargestRestorePiece);
  // A 2.5 MiB file read in full buffers goes out at offsets 0, 1 MiB and 2 MiB, then empty at 2.5
  // MiB; an empty file sends just the empty piece at 0.
  while (true) {
    if (stop.stop_requested()) throw EVTXBase(kSendCancelledText);
    size_t n = file.Read(buffer.data(), buffer.size());
    piece.data = std::span<const uint8_t>(buffer.data(), n);
    peer->Send(BuildRestorePiece(piece));
    if (n == 0) return;
    piece.offset += static_cast<int64_t>(n);
  }
}

}  // namespace vtx
