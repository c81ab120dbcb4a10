#include "server/app/archive_follow_up.h"

namespace vtx {

ArchiveRegistry::WrittenElsewhere ListedAsInProgress(
    std::function<std::vector<std::string>()> listed) {
  return [listed = std::move(listed)](const std::string& path) {
    const std::string archive = ArchiveRegistry::Identity(path);
    for (const std::string& in_progress : listed())
      if (ArchiveRegistry::Identity(in_progress) == archive) return true;
    return false;
  };
}

ArchiveFollowUp::ArchiveFollowUp(GarbageCatalogFactory catalogs,
                                 std::shared_ptr<ArchiveRegistry> registry,
                                 ReplicationStarter start_replication)
    : catalogs_(std::move(catalogs)),
      registry_(std::move(registry)),
      start_replication_(std::move(start_replication)) {}

ArchiveFollowUp::~ArchiveFollowUp() {
  Stop();
}

void ArchiveFollowUp::AfterBackup(TVTXDBAbstractionLayer& db,
                                  const ArchiveFollowUpRequest& request) {
  if (stopped_) return;
  if (request.rotation_backup < 1) {
    if (start_replication_) start_replication_(db, request.station, request.task);
    return;
  }
  GarbageServices services;
  services.catalogs = catalogs_;
  services.registry = registry_.get();
  services.start_replication = start_replication_;
  StartRetention(runs_, request.archive_folder, request.station, db.FindTask(request.task),
                 std::move(services));
}

size_t ArchiveFollowUp::Stop(int timeout_ms) {
  stopped_ = true;
  return runs_.TerminateAll(timeout_ms, false);
}

}  // namespace vtx
