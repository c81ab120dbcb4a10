// The settings editor's pages "Zaawansowane" (the worker's values) and "Polecenia zdalne" (the
// station's command list) as the console reads and sends them: the values with the units the
// editor shows (fragment sizes in kB, times of day as "GG:MM"), the command lines decoded into
// objects {when, wait, command, parameters}, and the refusals of what the station must not get.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "server/catalog/station_edit.h"
#include "server/model/station_settings.h"

namespace vtx {

// {"worker": the page's values, "worker_defaults": the values of "Przywróć domyślne",
// "commands": [{when, wait, command, parameters}]}. A stored line that cannot be decoded comes
// as {"raw": line, "error": why}, so that a save keeps it as it is.
nlohmann::json WorkerPagesView(const TSettings& settings);

// The page's values back; EVTXBase with a Polish text naming a value that is missing or out
// of its range.
AdvancedSettings ParseAdvanced(const nlohmann::json& worker);

// The command list as stored (enciphered). "MAP" and "FTPUSE" always wait and run as AUTO.
// A list whose text does not fit the settings block is refused, never cut.
std::string ParseCommands(const nlohmann::json& commands);

// One command as the page describes it ({when, wait, command, parameters}); a mapping always
// waits and runs when a mapping is needed. Raises EVTXBase for a malformed description.
TCommand CommandFromConsole(const nlohmann::json& item);

// Takes "worker" and "commands" from the editor's body into the edit, when they are there.
void ParseWorkerPages(const nlohmann::json& body, StationEdit& edit);

}  // namespace vtx
