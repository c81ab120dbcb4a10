// The start-up of the catalog before the server starts: phase I opens, (repairs,) upgrades
// and cleans the catalog, phase II compacts it when that is due, phase III makes the copy
// "VTXDataBase.bak". Every line goes to the start-up window through the progress operation.
#pragma once

#include <string>
#include <string_view>

#include "server/catalog/catalog_lock.h"
#include "server/catalog/progress_operation.h"

namespace vtx {

inline constexpr std::string_view kStartupCaption = "VTX Server - Uruchamianie";

struct CatalogStartupOptions {
  std::string home;                // the server's home folder
  bool unclean_end = false;        // the previous run did not end normally
  bool repair_requested = false;   // the switch REPAIRDB
  bool compact_requested = false;  // the switch COMPACTDB
  std::string program_version;     // "a.b.c.d"
  std::string help_url;            // the page of the online help
};

struct CatalogStartupResult {
  bool ok = false;
  // Held for as long as the server works with the catalog; refuses other processes.
  CatalogLock lock;
  bool repaired = false;
  bool salvaged = false;
  bool upgraded = false;
  bool log_emptied = false;
  bool compacted = false;
  bool copy_refused = false;  // the catalog failed its check: the older copy was left as it was
  std::string kept_copy;      // where an older safety copy was kept, if one was
  std::string error;          // the failure's message
  int os_error = 0;
};

CatalogStartupResult RunCatalogStartup(const CatalogStartupOptions& options,
                                       ProgressOperation& window);

// A new, empty catalog of the current schema in `home`; refuses to replace an existing file.
void CreateCatalog(const std::string& home, std::string_view program_version,
                   std::string_view store_path);

}  // namespace vtx
