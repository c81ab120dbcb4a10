#include "server/app/console_progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vtx {

namespace {

constexpr std::string_view kTaskWord = " % zadania";
constexpr std::string_view kFileOpen = " (";
constexpr std::string_view kFileClose = " %)";
constexpr int64_t kUnknownPositionSeconds = 23 * 3600 + 59 * 60 + 59;

std::optional<double> ReadPercent(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return std::clamp(value, 0.0, 100.0);
}

// " (/path/name 45.00 %)" after the task's percent; the path may hold spaces.
bool ReadFileSuffix(std::string_view suffix, ProgressLine& line) {
  if (suffix.empty()) return true;
  if (!suffix.starts_with(kFileOpen) || !suffix.ends_with(kFileClose)) return false;
  std::string_view inner = suffix.substr(kFileOpen.size());
  inner.remove_suffix(kFileClose.size());
  size_t space = inner.rfind(' ');
  if (space == std::string_view::npos) return false;
  line.file_percent = ReadPercent(inner.substr(space + 1));
  line.file = std::string(inner.substr(0, space));
  return line.file_percent.has_value();
}

}  // namespace

std::optional<ProgressLine> ParseProgressLine(std::string_view text) {
  if (!text.starts_with(TWorkerPeer::kProgressLinePrefix)) return std::nullopt;
  text.remove_prefix(TWorkerPeer::kProgressLinePrefix.size());
  size_t word = text.find(kTaskWord);
  if (word == std::string_view::npos) return std::nullopt;
  ProgressLine line;
  std::optional<double> percent = ReadPercent(text.substr(0, word));
  if (!percent || !ReadFileSuffix(text.substr(word + kTaskWord.size()), line)) return std::nullopt;
  line.percent = *percent;
  return line;
}

std::string ClockText(int64_t seconds) {
  seconds = std::clamp<int64_t>(seconds, 0, 99 * 3600 + 59 * 60 + 59);
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::string EstimateText(std::optional<int32_t> position, int64_t elapsed) {
  if (!position) return kUnknownEstimateText;
  if (*position <= 0) return ClockText(kUnknownPositionSeconds);
  return ClockText(elapsed * (100 - *position) / *position);
}

nlohmann::json ProgressEntry(const std::string& station, const std::string& task,
                             const TWorkerPeer::BackupProgress& progress,
                             TWorkerPeer::Clock::time_point now) {
  int64_t elapsed = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(now - progress.started).count());
  std::optional<ProgressLine> line = ParseProgressLine(progress.line);
  std::optional<int32_t> position;
  if (line) position = static_cast<int32_t>(std::lround(line->percent));
  nlohmann::json entry = {{"station", station},
                          {"task", task},
                          {"percent", position ? nlohmann::json(*position) : nullptr},
                          {"file", line ? line->file : std::string()},
                          {"part", nullptr},
                          {"elapsed", ClockText(elapsed)},
                          {"remaining", EstimateText(position, elapsed)}};
  if (line && line->file_percent)
    entry["part"] = static_cast<int32_t>(std::lround(*line->file_percent));
  return entry;
}

nlohmann::json ProgressView(const TWorkerPeerList& peers) {
  nlohmann::json stations = nlohmann::json::array();
  auto now = TWorkerPeer::Clock::now();
  for (const WorkerPeerRef& peer : peers.Snapshot()) {
    std::optional<TWorkerPeer::BackupProgress> progress = peer->Progress();
    if (progress) stations.push_back(ProgressEntry(peer->Name(), peer->TaskName(), *progress, now));
  }
  std::sort(stations.begin(), stations.end(), [](const auto& a, const auto& b) {
    return a["station"].template get<std::string>() < b["station"].template get<std::string>();
  });
  return {{"stations", stations}};
}

}  // namespace vtx
