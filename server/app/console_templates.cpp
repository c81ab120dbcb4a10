#include "server/app/console_templates.h"

#include <string>
#include <vector>

#include "base/errors.h"
#include "server/app/console_station_edit.h"
#include "server/catalog/sqlite.h"
#include "server/catalog/station_edit.h"

namespace vtx {
namespace {

std::vector<std::string> Names(const nlohmann::json& body, const char* field) {
  try {
    return body.value(field, std::vector<std::string>());
  } catch (const nlohmann::json::exception&) {
    throw EVTXBase("Niepoprawne zapytanie: oczekiwano listy nazw.");
  }
}

}  // namespace

nlohmann::json TemplatesView(TVTXDBAbstractionLayer& db) {
  nlohmann::json rows = nlohmann::json::array();
  for (const TSettingsPattern& p : db.Patterns())
    rows.push_back({{"name", p.name},
                    {"description", p.settings.DESCRIPT},
                    {"tasks", p.settings.Tasks.size()}});
  return {{"rows", rows}};
}

nlohmann::json SaveTemplatesFromConsole(TVTXDBAbstractionLayer& db, const nlohmann::json& body) {
  const std::vector<std::string> deleted = Names(body, "delete");
  const std::vector<std::string> added = Names(body, "add");
  StationEdit edit;
  if (!added.empty()) {
    if (!body.contains("edit") || !body["edit"].is_object())
      throw EVTXBase("Niepoprawne zapytanie: brak ustawień do zapisania jako szablon.");
    edit = ParseStationEdit(body["edit"]);
  }
  const std::string source = edit.from_template.empty()
                                 ? body.value("source", std::string())
                                 : std::string(1, TemplatePrefix) + edit.from_template;
  sql::Transaction tx(db.Database().Connection());
  for (const std::string& name : deleted) DeleteTemplate(db, name);
  std::vector<std::string> saved;
  for (const std::string& name : added) saved.push_back(SaveTemplate(db, name, edit, source));
  tx.Commit();
  return {{"saved", saved}};
}

}  // namespace vtx
