// The retention thread of a station folder, started after each finished backup of a task that
// keeps rotating copies. When it has done its work it starts the replications that are set to
// follow each backup.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/thread_list.h"
#include "server/catalog/catalog_layer.h"
#include "server/model/task_model.h"
#include "server/retention/retention_run.h"

namespace vtx {

// Where retention hands the station and task over to the replications that run after each
// backup (none: nothing follows); the settings are those of the run's catalog object.
using ReplicationStarter = std::function<void(IServerSettings& settings, const std::string& station,
                                              const std::string& task)>;
using GarbageCatalogFactory = std::function<std::unique_ptr<TVTXDBAbstractionLayer>()>;

struct GarbageServices {
  GarbageCatalogFactory catalogs;  // each run gets a catalog object of its own
  ArchiveRegistry* registry = nullptr;
  ReplicationStarter start_replication = {};
  MergePhaseHook at_phase = {};
};

class TGarbageTask : public TVTXThread {
 public:
  TGarbageTask(std::string folder, std::string station, TTask task, GarbageServices services);
  std::string_view Kind() const override { return "retention"; }

 protected:
  void Execute(std::stop_token stop) override;

 private:
  const std::string folder_;
  const std::string station_;
  const TTask task_;
  GarbageServices services_;
};

// Raises "Błąd wewnętrzny GB01 - Pusta scieżka docelowa!" for an empty folder; otherwise the
// thread joins the registry and starts.
void StartRetention(TVTXThreadList& registry, const std::string& folder, const std::string& station,
                    const TTask& task, GarbageServices services);

}  // namespace vtx
