#include "server/retention/garbage_task.h"

#include "base/errors.h"
#include "platform/priority.h"

namespace vtx {

TGarbageTask::TGarbageTask(std::string folder, std::string station, TTask task,
                           GarbageServices services)
    : folder_(std::move(folder)),
      station_(std::move(station)),
      task_(std::move(task)),
      services_(std::move(services)) {}

void TGarbageTask::Execute(std::stop_token stop) {
  SetCurrentThreadPriority(kPriorityLowest);
  std::unique_ptr<TVTXDBAbstractionLayer> catalog;
  try {
    catalog = services_.catalogs();
    RetentionRun run(folder_, task_, *catalog, stop, {services_.registry, services_.at_phase});
    run.Execute();
    if (services_.start_replication)
      services_.start_replication(*catalog, station_, task_.TaskName);
  } catch (const std::exception& e) {
    if (!catalog) return;
    try {
      catalog->Log(kLogServer, 5000, std::string("[GARBA] Błąd wewnętrzny. Powód: ") + e.what(), {},
                   0, 0);
    } catch (const std::exception&) {
      // The catalog itself failed: nothing is left to tell it to.
    }
  }
}

void StartRetention(TVTXThreadList& registry, const std::string& folder, const std::string& station,
                    const TTask& task, GarbageServices services) {
  if (folder.empty()) throw EVTXBase("Błąd wewnętrzny GB01 - Pusta scieżka docelowa!");
  registry.Start(std::make_unique<TGarbageTask>(folder, station, task, std::move(services)));
}

}  // namespace vtx
