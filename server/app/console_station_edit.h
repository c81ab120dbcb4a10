// The console's settings editor for one station: the record as the editor reads it (each
// task with the stamp of its terms and the number of its archives), the edit it sends back,
// the renaming or moving of a task's archives after a save that changed its name or folder,
// and the new settings for the station's connected worker.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "server/catalog/catalog_layer.h"
#include "server/catalog/station_edit.h"
#include "server/net/worker_peer.h"

namespace vtx {

// A new station starts with the single default task "PODSTAWOWE".
nlohmann::json NewStationView();
nlohmann::json StationEditView(TVTXDBAbstractionLayer& db, const std::string& station);

// A template (name without the leading ".") as the editor loads it with "Załaduj".
nlohmann::json TemplateEditView(TVTXDBAbstractionLayer& db, const std::string& name);

// EVTXBase with a Polish text for a malformed edit.
StationEdit ParseStationEdit(const nlohmann::json& body);
// One task of an edit: its fields, "time" "GG:MM", "date" "RRRR-MM-DD" of the next term,
// "exact", "period_anchor" ("GG:MM" or a weekday 1 … 7).
TaskEdit ParseTaskEdit(const nlohmann::json& task);

// The archives of the task `task_name` in the station folder under `folder` (the store's
// folder when empty).
std::vector<std::string> TaskArchives(const std::string& store, const std::string& folder,
                                      const std::string& station, const std::string& task_name);

// Moves each renamed task's archives to their new names (and station folder); never replaces
// a file. Answers the problems, one line each.
std::vector<std::string> RenameTaskArchives(const std::string& store,
                                            const StationSaveResult& saved);

// Saves, renames the archives when asked, and sends the worker its settings.
nlohmann::json SaveStationFromConsole(TVTXDBAbstractionLayer& db, TWorkerPeerList& peers,
                                      const nlohmann::json& body);

// "Modyfikuj" for several stations: {"edit": <the edited station as for a save>,
// "rename_archives", "parts": {"tasks", "advanced", "commands"}, "members": [{"station",
// "loaded_tasks", "stamps": {task: stamp}}]}. The edited station is saved first (its failure
// saves nothing); then each member gets the chosen parts in its own transaction, and one that
// fails is reported in "failures" while the others go on.
nlohmann::json SaveGroupFromConsole(TVTXDBAbstractionLayer& db, TWorkerPeerList& peers,
                                    const nlohmann::json& body);

// "Modyfikuj" on several rows of "Zadania" ("Wybrane zadania"): {"task": <the edited task>,
// "rename_archives", "pairs": [{"station", "task", "stamp"}]}. Each station's named tasks take
// the edited task's fields but keep their own names and identities, one transaction per
// station; a station that cannot take it (one of its tasks ran or went since it was read) is
// reported in "failures" and the others go on. When asked, archives of a task whose folder
// changed are moved after its station's save.
nlohmann::json SaveSelectedTasksFromConsole(TVTXDBAbstractionLayer& db, TWorkerPeerList& peers,
                                            const nlohmann::json& body);

// "Usuń" on "Stacje": {"stations": [...]}; each station is hidden and loses its tasks.
nlohmann::json DeleteStationsFromConsole(TVTXDBAbstractionLayer& db, TWorkerPeerList& peers,
                                         const nlohmann::json& body);
// "Usuń" on "Zadania": {"selection": ["STACJA=ZADANIE", ...]}; the default task stays.
nlohmann::json DeleteTasksFromConsole(TVTXDBAbstractionLayer& db, TWorkerPeerList& peers,
                                      const nlohmann::json& body);

}  // namespace vtx
