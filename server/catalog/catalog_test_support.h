// Helpers of the catalog's tests: a catalog in a temporary folder and an older one with only
// the base columns.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/folder_test_support.h"
#include "server/catalog/catalog_database.h"
#include "server/catalog/catalog_schema.h"
#include "server/catalog/catalog_startup.h"
#include "server/catalog/sqlite.h"
#include "server/catalog/station_settings.h"

namespace vtx::testing {

inline constexpr char kTestVersion[] = "7.1.0.5";

// A new catalog of the current schema whose store is the folder "store" beside it.
inline std::string NewCatalog(const TempFolder& folder) {
  CreateCatalog(folder.Path(), kTestVersion, folder / "store");
  return folder.Path();
}

// A catalog as an old version shipped it: the base tables, one settings row, a store path.
inline std::string OldCatalog(const TempFolder& folder) {
  sql::Database db(CatalogFilePath(folder.Path()), sql::OpenMode::kCreate);
  CreateBaseTables(db);
  db.Exec("INSERT INTO SETTINGS DEFAULT VALUES");
  auto sto = db.Prepare("INSERT INTO STO (PATH) VALUES (?)");
  sto.Bind(1, folder / "store");
  sto.Run();
  return folder.Path();
}

inline CatalogEnvironment TestEnvironment(const std::string& home) {
  CatalogEnvironment env;
  env.home = home;
  env.busy_timeout_ms = 0;
  env.post_retry_sleep_ms = 1;
  return env;
}

// The stations that are not templates, in the order the scheduler walks them.
inline std::vector<std::string> StationNames(IStationSettings& stations) {
  std::vector<std::string> names;
  for (auto name = stations.StationAfter(std::nullopt); name; name = stations.StationAfter(name))
    if (!IsTemplateName(*name)) names.push_back(*name);
  return names;
}

// Shows or hides the selected station in the console's list (DISPLAY), which the server only
// reads; a missing station gets its row.
inline void ShowStation(TVTXDataBase& db, bool shown) {
  db.SetStationFields({"DISPLAY"}, {int64_t{shown ? 1 : 0}}, true);
}

}  // namespace vtx::testing
