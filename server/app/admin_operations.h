// What the administration channel can do, over the server's own parts: start and cancel a
// station's backup, list a station's archives, and run restores that the asker follows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/app/admin_channel.h"
#include "server/catalog/catalog_layer.h"
#include "server/net/backup_task.h"
#include "server/restore/chain_restore.h"

namespace vtx {

// Restores running on their own threads; their state is kept until the server stops, so that
// whoever started one can follow it to its end.
class RestoreRuns {
 public:
  using CatalogFactory = std::function<std::unique_ptr<TVTXDBAbstractionLayer>()>;
  // Each run writes its log lines to the station's log through a catalog object of its own.
  explicit RestoreRuns(CatalogFactory catalogs) : catalogs_(std::move(catalogs)) {}
  ~RestoreRuns();  // stops and waits for every run

  int64_t Start(std::string station, std::string task, RestoreRequest request);
  // Progress, the log lines from `from_line` on, and the result once done.
  nlohmann::json Status(int64_t id, size_t from_line);
  void Cancel(int64_t id);

 private:
  struct Run {
    std::mutex lock;
    int percent = 0;
    std::string text;
    std::vector<std::pair<int, std::string>> lines;
    std::optional<RestoreResult> result;
    std::string failure;
    std::jthread thread;
  };
  std::shared_ptr<Run> Find(int64_t id);

  CatalogFactory catalogs_;
  std::mutex lock_;
  int64_t next_id_ = 1;
  std::map<int64_t, std::shared_ptr<Run>> runs_;
};

struct AdminContext {
  RestoreRuns::CatalogFactory catalogs;  // each request uses a catalog object of its own
  BackupJobs& jobs;
  RestoreRuns& restores;
};

std::map<std::string, AdminHandler> AdminOperations(AdminContext context);

}  // namespace vtx
