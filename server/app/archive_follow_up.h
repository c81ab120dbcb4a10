// What follows a finished backup: retention of the task's rotating copies on a thread of its
// own, which starts the after-backup replications when it ends, or, for a task that keeps all
// its copies, those replications at once. The connection that finished the backup only hands
// the work over.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/thread_list.h"
#include "server/net/backup_services.h"
#include "server/retention/garbage_task.h"

namespace vtx {

// The archives that backups are still writing, as a list of their paths names them (the journal
// of unverified archives), compared whatever the spelling of the paths.
ArchiveRegistry::WrittenElsewhere ListedAsInProgress(
    std::function<std::vector<std::string>()> listed);

class ArchiveFollowUp : public IArchiveFollowUp {
 public:
  // How long stopping waits for the retention runs (the auxiliary threads' wait).
  static constexpr int kStopWaitMs = 20000;

  ArchiveFollowUp(GarbageCatalogFactory catalogs, std::shared_ptr<ArchiveRegistry> registry,
                  ReplicationStarter start_replication = {});
  ~ArchiveFollowUp() override;

  void AfterBackup(TVTXDBAbstractionLayer& db, const ArchiveFollowUpRequest& request) override;

  // No run starts afterwards; the running ones are asked to stop. Answers how many did not
  // stop within the wait.
  size_t Stop(int timeout_ms = kStopWaitMs);
  size_t Running() { return runs_.Count(); }

 private:
  GarbageCatalogFactory catalogs_;
  std::shared_ptr<ArchiveRegistry> registry_;
  ReplicationStarter start_replication_;
  std::atomic<bool> stopped_{false};
  TVTXThreadList runs_;  // last: its threads use the members above
};

}  // namespace vtx
