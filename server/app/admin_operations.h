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
#include "server/net/worker_peer.h"
#include "server/restore/chain_restore.h"
#include "server/retention/archive_registry.h"
#include "server/retention/replication_runs.h"

namespace vtx {

// Restores running on their own threads; their state is kept until the server stops, so that
// whoever started one can follow it to its end.
// Where restored files go when they go to a workstation: the worker writes them at `path`
// followed by their stored names, or at their original places when `path` is empty.
struct StationTarget {
  std::string station;
  std::string path;
  int32_t options = 0;  // kRestoreOverwrite | kRestoreBesideIfInUse
};

class RestoreRuns {
 public:
  using CatalogFactory = std::function<std::unique_ptr<TVTXDBAbstractionLayer>()>;
  // Each run writes its log lines to the station's log through a catalog object of its own.
  // The archives of a run's chain are held as read in `in_use` (when given) while it runs, so
  // that retention neither deletes nor replaces them under it.
  RestoreRuns(CatalogFactory catalogs, TWorkerPeerList& peers,
              std::shared_ptr<ArchiveRegistry> in_use = nullptr)
      : catalogs_(std::move(catalogs)), peers_(peers), in_use_(std::move(in_use)) {}
  ~RestoreRuns();  // stops and waits for every run

  // With a station target the files are extracted into a temporary folder first, sent to the
  // workstation one by one, and the folder is removed at the end.
  // The run's questions go to the brokers of `questions`, to nobody when it is empty.
  int64_t Start(std::string station, std::string task, RestoreRequest request,
                std::optional<StationTarget> to_station = std::nullopt,
                QuestionSource questions = {});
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
  void SendTree(const std::string& base, const std::string& relative, const StationTarget& target,
                const RestoreEvents& events, std::stop_token stop, RestoreResult& result);

  CatalogFactory catalogs_;
  TWorkerPeerList& peers_;
  std::shared_ptr<ArchiveRegistry> in_use_;
  std::mutex lock_;
  int64_t next_id_ = 1;
  std::map<int64_t, std::shared_ptr<Run>> runs_;
};

struct AdminContext {
  RestoreRuns::CatalogFactory catalogs;  // each request uses a catalog object of its own
  TWorkerPeerList& peers;
  BackupJobs& jobs;
  RestoreRuns& restores;
  ReplicationRuns& replications;
};

std::map<std::string, AdminHandler> AdminOperations(AdminContext context);

// The operations that may ask whoever started them ("restore.start", "contents.list"): the
// console passes the asking session's source. In AdminOperations nobody answers them.
using AskingHandler =
    std::function<nlohmann::json(const nlohmann::json& request, const QuestionSource& questions)>;
std::map<std::string, AskingHandler> AskingOperations(AdminContext context);

}  // namespace vtx
