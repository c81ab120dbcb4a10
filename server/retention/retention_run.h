// One run of archive retention over a station folder for one task: damaged archives go, the
// task's newest archives stay, and each older one is deleted unless a newer archive still
// needs its data through blind entries; with repacking, the newer archive is merged into the
// one it needs, so that the space is freed anyway.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/locks.h"
#include "server/catalog/catalog_log.h"
#include "server/model/task_model.h"
#include "server/retention/archive_merge.h"
#include "server/retention/archive_registry.h"

namespace vtx {

// Log kinds of retention.
inline constexpr int32_t kLogKindRetentionRun = 3000;
inline constexpr int32_t kLogKindRetentionArchive = 3100;

// The name of the lock that keeps a station folder to one run at a time, also across processes.
inline constexpr char kRetentionLockName[] = "VTXPorzadkowanie";

struct RetentionHooks {
  ArchiveRegistry* registry = nullptr;  // none: no other work of this process to look out for
  MergePhaseHook at_phase = {};
  std::chrono::milliseconds folder_poll{200};  // waiting for another run of the same folder
};

// The retention variant of the archive check: an archive that other work is writing counts as
// in use (EVTXException), not as damaged; the signatures as the store checks them.
void CheckArchiveForRetention(const std::string& path, const ArchiveRegistry* registry);

class RetentionRun {
 public:
  RetentionRun(std::string folder, TTask task, ICatalogLog& log, std::stop_token stop,
               RetentionHooks hooks = {});

  // The whole run with its log lines; a failure is logged, never raised.
  void Execute();
  // File names (without the folder) of the archives the run deleted.
  const std::vector<std::string>& Deleted() const { return deleted_; }

 private:
  void Collect();
  // Waits (stoppably) until no other run works in the folder; the claim ends with the object.
  InstanceLock ClaimFolder();
  void CheckCancel() const;
  void Log(int32_t level, const std::string& text, int32_t kind);
  void RemoveDamaged();
  std::vector<std::string> TaskArchives();
  // One round over the newest archive that is not kept.
  void ExamineRound(std::vector<std::string>& archives, size_t& kept);
  // The index of the newer archive that still needs one of `paths`, or 0 when none does.
  size_t DependentArchive(const std::vector<std::string>& archives, size_t k,
                          std::set<std::string, std::less<>> paths);
  void Merge(std::vector<std::string>& archives, size_t k, size_t j);
  // The archive for this run alone; raises when other work has it open.
  std::optional<ArchiveRegistry::Hold> Take(const std::string& path);
  void DeleteDamaged(const std::string& path);
  void DeleteArchive(const std::string& path);

  const std::string folder_;
  const TTask task_;
  ICatalogLog& log_;
  std::stop_token stop_;
  RetentionHooks hooks_;
  std::vector<std::string> deleted_;
};

}  // namespace vtx
