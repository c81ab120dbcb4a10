// The task table ("Zadania"): each task of the catalog's stations with its calculated columns,
// and the table's own filter choices ("Delta czasu", "Ostatni termin", "Następny termin").
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "server/app/console_date_ranges.h"
#include "server/catalog/catalog_layer.h"
#include "server/catalog/catalog_views.h"
#include "server/catalog/warning_list.h"
#include "server/model/task_model.h"
#include "server/net/worker_peer.h"

namespace vtx {

enum class DeltaChoice {
  kAny,
  kLate,        // "Zadania opóźnione": delta <= 0
  kOnSchedule,  // "Zadania zgodne z harmonogramem": delta > 0
};

struct TaskFilter {
  DeltaChoice delta = DeltaChoice::kAny;
  std::optional<DateRange> last_term;
  std::optional<DateRange> next_term;
};

// A task row as the table shows it; "---" where a term is not shown.
nlohmann::json TaskRow(const TTask& task, const std::optional<PeerSnapshot>& peer, TDateTime now);
bool TaskMatches(const TTask& task, int64_t delta, const TaskFilter& filter, TDateTime now);

// The rows of every station's tasks that pass the filter, each with its station's name.
nlohmann::json TasksView(TVTXDBAbstractionLayer& db, const TWorkerPeerList& peers,
                         const TaskFilter& filter);

// The filter from a request's parameters ("delta", "last", "next"); none for an unknown value.
std::optional<TaskFilter> TaskFilterOf(const std::string& delta, const std::string& last,
                                       const std::string& next);

std::optional<PeerSnapshot> SnapshotOf(const TWorkerPeerList& peers, const std::string& name);

}  // namespace vtx
