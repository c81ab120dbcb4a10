#include "server/app/console_views.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/date_time.h"
#include "base/strings.h"
#include "server/app/console_task_view.h"
#include "server/catalog/catalog_views.h"

namespace vtx {
namespace {

nlohmann::json StationRow(TVTXDBAbstractionLayer& db, const std::string& name,
                          const TWorkerPeerList& peers, const TWarList& warnings, TDateTime now) {
  TSettings settings = db.LoadSettings();
  std::optional<PeerSnapshot> peer = SnapshotOf(peers, name);
  StationViewFields f = MakeStationViewFields(peer, settings.Active, warnings.Contains(name));
  nlohmann::json tasks = nlohmann::json::array();
  for (const TTask& task : settings.Tasks) tasks.push_back(TaskRow(task, peer, now));
  return {{"station", name},
          {"status", f.STATUS},
          {"caption", f.CAPTION},
          {"description", settings.DESCRIPT},
          {"active", settings.Active},
          {"connected", peer.has_value()},
          {"ip", f.IP},
          {"version", f.VERSION},
          {"tasks", tasks}};
}

}  // namespace

nlohmann::json StationsView(TVTXDBAbstractionLayer& db, const TWorkerPeerList& peers,
                            const TWarList& warnings) {
  nlohmann::json rows = nlohmann::json::array();
  TDateTime now = db.CurrentTime();
  for (std::optional<std::string> name = db.StationAfter(std::nullopt); name;
       name = db.StationAfter(name)) {
    if (name->starts_with(".") || !db.SelectStation(*name) || !db.Displayed()) continue;
    rows.push_back(StationRow(db, db.SelectedName(), peers, warnings, now));
  }
  return {{"stations", rows}};
}

void WorkerReadRates::Tick(const TWorkerPeerList& peers) {
  std::set<uint64_t> seen;
  std::lock_guard guard(lock_);
  for (const WorkerPeerRef& peer : peers.Snapshot()) {
    Ring& ring = rings_[peer->Id()];
    ring.slots[ring.next] = peer->TakeBytesReceived();
    ring.next = (ring.next + 1) % kSlots;
    seen.insert(peer->Id());
  }
  std::erase_if(rings_, [&](const auto& item) { return !seen.contains(item.first); });
}

int64_t WorkerReadRates::KilobitsPerSecond(uint64_t peer_id) const {
  std::lock_guard guard(lock_);
  auto found = rings_.find(peer_id);
  if (found == rings_.end()) return 0;
  int64_t sum = 0;
  for (int64_t slot : found->second.slots) sum += slot;
  return sum / 9 / 1024 * 8;
}

nlohmann::json WorkersView(const TWorkerPeerList& peers, const WorkerReadRates& rates) {
  nlohmann::json rows = nlohmann::json::array();
  for (const WorkerPeerRef& peer : peers.Snapshot()) {
    const std::string ip_sort = IpSortForm(peer->Ip());
    const int64_t rate = rates.KilobitsPerSecond(peer->Id());
    rows.push_back({{"station", peer->Name()},
                    {"ip", IpShownForm(ip_sort)},
                    {"ip_sort", ip_sort},
                    {"version", peer->Version()},
                    {"state", peer->GetState()},
                    {"task", peer->TaskName()},
                    {"read_kbps", rate},
                    {"read_text", ReadRateText(rate)}});
  }
  return {{"workers", rows}};
}

std::string IpSortForm(const std::string& ip) {
  constexpr char kInvalid[] = "$FF.$FF.$FF.$FF";
  // A v4 address that the socket gave in its v6 form.
  std::string_view text = ip;
  if (text.starts_with("::ffff:")) text.remove_prefix(7);
  int parts[4];
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    size_t end = at;
    while (end < text.size() && end - at < 3 && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at) return kInvalid;
    parts[i] = std::stoi(std::string(text.substr(at, end - at)));
    if (parts[i] > 255) return kInvalid;
    at = end;
    if (i < 3 && (at >= text.size() || text[at++] != '.')) return kInvalid;
  }
  if (at != text.size()) return kInvalid;
  char out[20];
  std::snprintf(out, sizeof out, "$%.2X.$%.2X.$%.2X.$%.2X", parts[0], parts[1], parts[2], parts[3]);
  return out;
}

std::string IpShownForm(const std::string& sort_form) {
  unsigned parts[4];
  if (std::sscanf(sort_form.c_str(), "$%2X.$%2X.$%2X.$%2X", &parts[0], &parts[1], &parts[2],
                  &parts[3]) != 4)
    return "255.255.255.255";
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
         std::to_string(parts[2]) + "." + std::to_string(parts[3]);
}

std::string ReadRateText(int64_t kilobits_per_second) {
  std::string digits = std::to_string(kilobits_per_second < 0 ? 0 : kilobits_per_second);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, " ");
  return digits + " kb/s";
}

}  // namespace vtx
