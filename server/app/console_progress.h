// The progress of the backups that run now, as the console's progress window shows it. The
// worker reports progress only as log lines; these are read back into numbers here.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/net/worker_peer.h"

namespace vtx {

struct ProgressLine {
  double percent = 0;                  // of the whole task
  std::string file;                    // the file being stored, when the line names one
  std::optional<double> file_percent;  // of that file
};

// Nothing when `line` is not a progress line or its numbers do not read.
std::optional<ProgressLine> ParseProgressLine(std::string_view line);

// "HH:MM:SS"; hours beyond 99 are capped there.
std::string ClockText(int64_t seconds);

inline constexpr char kUnknownEstimateText[] = "- - : - - : - - ";

// The remaining time after `elapsed` seconds at `position` percent (rounded): 23:59:59 at 0,
// the unknown mark without a position.
std::string EstimateText(std::optional<int32_t> position, int64_t elapsed);

// One station's entry; `now` on the peer's clock.
nlohmann::json ProgressEntry(const std::string& station, const std::string& task,
                             const TWorkerPeer::BackupProgress& progress,
                             TWorkerPeer::Clock::time_point now);

// {"stations": [entry...]} for every station whose backup runs.
nlohmann::json ProgressView(const TWorkerPeerList& peers);

}  // namespace vtx
