// Work on the catalog file as a whole, done while no catalog object has it open: the repair
// (integrity check, index rebuild, and a table-by-table salvage into a new file when the check
// fails), the compaction into a new file, and the safety copy "VTXDataBase.bak". A new file is
// always built under a temporary name and put in place by a rename.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "server/catalog/catalog_maintenance_lock.h"

namespace vtx {

struct RepairReport {
  bool damaged = false;            // the integrity check found faults
  bool salvaged = false;           // the rows that could be read were copied into a new file
  std::string kept_damaged_file;   // where the damaged original was kept, when salvaged
  std::vector<std::string> lines;  // the repair's report text; empty when all was well
};

// Deletes a temporary copy that an interrupted repair or compaction left behind.
void RemoveCatalogTempFile(const std::string& home);

// Checks the catalog, rebuilds its indexes, salvages what can be read when the check still
// fails, then compacts the result. Both wait up to `wait_for_writes` for an administrator's
// write in progress and raise EOSError when it has not ended by then.
RepairReport RepairCatalogFile(
    const std::string& home, std::chrono::milliseconds wait_for_writes = kMaintenanceWaitForWrites);

// Rewrites the catalog into a new, compact file and puts it in place.
void CompactCatalogFile(const std::string& home,
                        std::chrono::milliseconds wait_for_writes = kMaintenanceWaitForWrites);

// Whether the engine's quick check finds the file sound; a file it cannot check is not.
bool PassesQuickCheck(const std::string& path);

struct CatalogCopy {
  bool made = false;  // false: the catalog failed its quick check and the older copy stays
  std::string kept;   // where an older copy was kept under a name of its own, if one was
};

// Copies the catalog to "VTXDataBase.bak" once it passes the quick check: a damaged catalog
// must never take the place of the last good copy. With `keep_previous` an existing copy is
// first kept under a name of its own (it may be the only copy from before a repair). Raises
// EVTXDataBase with the copy failure text.
CatalogCopy CopyCatalogFile(const std::string& home, bool keep_previous);

// Flushes a finished file to the disk before it is renamed into place.
void SyncFile(const std::string& path);

// The stamp "YYYYMMDD-HHNNSS" of the current local time, for the names of kept files.
std::string FileStampNow();

}  // namespace vtx
