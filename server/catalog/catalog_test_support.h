// Helpers of the catalog's tests: a catalog in a temporary folder and an older one with only
// the base columns.
#pragma once


#include <cstdio>
#include <string>

#include "platform/folder_test_support.h"
#include "server/catalog/catalog_database.h"
#include "server/catalog/catalog_schema.h"
#include "server/catalog/catalog_startup.h"
#include "server/catalog/sqlite.h"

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

inline TCatalogEnvironment TestEnvironment(const std::string& home) {
  TCatalogEnvironment env;
  env.home = home;
  env.busy_timeout_ms = 0;
  env.post_retry_sleep_ms = 1;
  return env;
}

}  // namespace vtx::testing
