// What the settings editor asks the server about a task's terms before anything is saved: the
// next term it proposes, and the plan of the full backups that the task's settings give.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/date_time.h"
#include "server/model/task_model.h"

namespace vtx {

inline constexpr char kPlanFailedText[] = "(Błąd obliczeń)";

// The term the editor proposes for the task of `request` (the fields of an edited task, see
// ParseTaskEdit) at `now`: {"date": "RRRR-MM-DD", "time": "GG:MM"}.
// "rule" "first" (the kind of a task never scheduled changed): the date of the first term after
// now counted from now, the time as edited. "rule" "next" ("Wyznacz kolejny termin"): the first
// term of the task's series after now, counted from its next term as edited.
nlohmann::json ProposedTerm(const nlohmann::json& request, TDateTime now);

struct PlanEntry {
  std::string text;
  bool full = false;
  bool operator==(const PlanEntry&) const = default;
};

// The plan of the task's next backups with the full ones marked: at most twice the period of
// the full backups (between 30 and 255 entries), ending after the sixth full one. A task whose
// plan is empty or holds no full backup gets the single entry "(Błąd obliczeń)".
std::vector<PlanEntry> FullBackupPlan(const TTask& task);

// "Pokaż plan" for the task of `request` as edited: {"entries": [{"text", "full"}], "failed"}.
nlohmann::json FullBackupPlanView(const nlohmann::json& request, TDateTime now);

// "dddd, dddddd" in Polish: "wtorek, 12 marca 2024".
std::string LongDateText(TDateTime value);

}  // namespace vtx
