// The console's replication controls of one kind (1 disk folder, 2 optical disc, 3 tape): its
// mode, and "Ustal harmonogram" for the schedule with the next term it gives.
#pragma once

#include <nlohmann/json.hpp>

#include "server/catalog/catalog_layer.h"

namespace vtx {

// {"kind", "mode", "schedule": {"kind", "data", "time"}, "caption", "next_term"}; the next
// term is "n/d" unless the mode is the schedule's. A stored hour count below the least one
// is shown as the least.
nlohmann::json ReplicationView(TVTXDBAbstractionLayer& db, int kind);

// {"kind", "schedule": {...}}: stores the schedule and its next term after now.
nlohmann::json SaveReplicationSchedule(TVTXDBAbstractionLayer& db, const nlohmann::json& body);
// {"kind", "mode"}: 0 "Wyłączona", 1 "Automatyczna", 2 "Wg harmonogramu", 3 "Ręczna".
nlohmann::json SaveReplicationMode(TVTXDBAbstractionLayer& db, const nlohmann::json& body);

}  // namespace vtx
