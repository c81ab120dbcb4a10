// Sending one restored file (or folder) from the server's disk to a connected workstation,
// whose worker writes it at the target path.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "server/net/worker_peer.h"

namespace vtx {

inline constexpr char kEmptyTargetText[] = "Nazwa pliku docelowego nie może być pusta";
inline constexpr char kSendCancelledText[] = "Operacja przerwana.";
inline constexpr char kStationBusyText[] = "Poprzednie zadanie w toku.";
inline constexpr char kStationUpgradingText[] = "Trwa aktualizacja oprogramowania.";

// Sends `local_path` as qpiFile pieces of at most 1 MiB at their offsets and an empty piece at
// the end offset (a folder as one piece without data). `options`: kRestoreOverwrite,
// kRestoreBesideIfInUse. Raises EVTXBase with the Polish text of the failure; a station that
// is not ready (not connected, preparing or running a backup, upgrading) is refused.
void SendFileToStation(TWorkerPeerList& peers, std::string_view station,
                       const std::string& local_path, const std::string& target_path,
                       int32_t options, std::stop_token stop);

}  // namespace vtx
