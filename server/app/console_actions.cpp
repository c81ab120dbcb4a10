#include "server/app/console_actions.h"

#include "base/text_format.h"

namespace vtx {
namespace {

struct Entry {
  std::string station;
  std::string task;
};

Entry Split(const std::string& entry) {
  size_t equals = entry.find('=');
  if (equals == std::string::npos) return {entry, {}};
  return {entry.substr(0, equals), entry.substr(equals + 1)};
}

// Why a worker in that state cannot start a job now; empty when it can.
std::string Refusal(const WorkerPeerRef& peer) {
  if (!peer) return "Brak połączenia.";
  switch (peer->GetState()) {
    case psIdle:
      return {};
    case psUpgrade:
      return "Trwa aktualizacja oprogramowania.";
    case psInactive:
      return "Stacja nie jest aktywna.";
    default:
      return "Poprzednie zadanie w toku.";
  }
}

}  // namespace

SelectionResult StartBackups(const std::vector<std::string>& selection,
                             const TWorkerPeerList& peers, const AdminHandler& start,
                             const std::function<void()>& wait) {
  SelectionResult result;
  for (const std::string& item : selection) {
    Entry entry = Split(item);
    std::string refusal = Refusal(peers.Find(entry.station));
    try {
      if (refusal.empty()) {
        start({{"op", "backup.start"}, {"station", entry.station}, {"task", entry.task}});
        result.done.push_back(entry.station);
        continue;
      }
    } catch (const std::exception& e) {
      refusal = e.what();
    }
    result.problems.push_back(entry.station + ": " + refusal);
  }
  if (result.done.empty()) return result;
  wait();
  for (const std::string& station : result.done)
    if (WorkerPeerRef peer = peers.Find(station); peer && peer->LastLevel() > 2000)
      result.problems.push_back(station + ": " + peer->Caption());
  return result;
}

SelectionResult CancelBackups(const std::vector<std::string>& selection,
                              const TWorkerPeerList& peers, const AdminHandler& cancel) {
  SelectionResult result;
  for (const std::string& item : selection) {
    std::string station = Split(item).station;
    if (!peers.Find(station)) {
      result.problems.push_back(station + ": " +
                                FormatText("Stacja robocza \"%S\" nie jest połączona.", {station}));
      continue;
    }
    try {
      cancel({{"op", "backup.cancel"}, {"station", station}});
      result.done.push_back(station);
    } catch (const std::exception& e) {
      result.problems.push_back(station + ": " + e.what());
    }
  }
  return result;
}

}  // namespace vtx
