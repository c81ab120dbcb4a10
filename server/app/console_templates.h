// "Szablony" of the console's settings editor: the list of templates, and the list's marks
// applied at its "OK" (templates deleted, the editor's settings saved under new names).
#pragma once

#include <nlohmann/json.hpp>

#include "server/catalog/catalog_layer.h"

namespace vtx {

// {"rows": [{"name", "description", "tasks"}]}, the names without their leading ".".
nlohmann::json TemplatesView(TVTXDBAbstractionLayer& db);

// {"delete": [name, ...], "add": [name, ...], "edit": <the editor's settings as for a save>,
// "source": station}: in one transaction the marked templates are deleted and the editor's
// settings (with the worker values and commands of `source`, or of the template loaded into
// the editor) are stored under each new name. A name that is empty or taken refuses it all.
nlohmann::json SaveTemplatesFromConsole(TVTXDBAbstractionLayer& db, const nlohmann::json& body);

}  // namespace vtx
