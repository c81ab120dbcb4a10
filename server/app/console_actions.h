// "Archiwizuj teraz" and "Anuluj" of the console over a selection of the station or task
// table: each entry is a station name or a pair "STATION=TASK" (an empty task: the station's
// default task). Each runs the administration channel's own operation for what may start;
// the rest comes back as lines "STATION: reason" for one box.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "server/app/admin_channel.h"
#include "server/net/worker_peer.h"

namespace vtx {

struct SelectionResult {
  std::vector<std::string> done;      // the stations whose job started or was cancelled
  std::vector<std::string> problems;  // "STATION: reason"
};

// How long after starting the jobs the workers' last log texts are looked at.
inline constexpr std::chrono::milliseconds kStartCheckDelay{700};

// Starts the jobs of the stations whose worker is idle; after `wait`, a started station whose
// worker's last log level is above 2000 adds its last log text.
SelectionResult StartBackups(const std::vector<std::string>& selection,
                             const TWorkerPeerList& peers, const AdminHandler& start,
                             const std::function<void()>& wait);

// Cancels the jobs of the selection's stations; a task named in an entry does not narrow it.
SelectionResult CancelBackups(const std::vector<std::string>& selection,
                              const TWorkerPeerList& peers, const AdminHandler& cancel);

}  // namespace vtx
