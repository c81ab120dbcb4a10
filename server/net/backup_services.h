// What the server's backup jobs and their packet handlers need from the rest of the server:
// the worker registry, the catalog, the server script, and what follows a finished backup.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/catalog/catalog_database.h"
#include "server/net/archive_pieces.h"
#include "server/net/unverified_archives.h"
#include "server/net/worker_peer.h"

namespace vtx {

class ICatalogLog;
class IServerSettings;
class IStationSettings;
class TVTXDBAbstractionLayer;

// Log kinds of a backup job.
inline constexpr int32_t kLogKindScheduled = 1100;
inline constexpr int32_t kLogKindJobStart = 1150;
inline constexpr int32_t kLogKindPreparation = 1200;
inline constexpr int32_t kLogKindJobResult = 1500;

// What follows a backup that ended (retention of rotating copies, replication).
struct ArchiveFollowUpRequest {
  std::string archive_folder;
  std::string station;
  std::string task;
  int32_t rotation_backup = 0;  // the task's RotationBackup
};

class IArchiveFollowUp {
 public:
  virtual ~IArchiveFollowUp() = default;
  // Runs on the connection's thread with that thread's catalog object; must not block long.
  virtual void AfterBackup(TVTXDBAbstractionLayer& db, const ArchiveFollowUpRequest& request) = 0;
};

// Until retention and replication exist, a finished backup is followed by nothing.
class NoRetentionOrReplicationYet : public IArchiveFollowUp {
 public:
  void AfterBackup(TVTXDBAbstractionLayer&, const ArchiveFollowUpRequest&) override {}
};

// Waits and retries of a job; tests shorten them.
struct BackupTiming {
  std::chrono::milliseconds slot_poll{1000};  // a job waiting for a preparation slot
  int wait_log_every = 61;                    // polls between the waiting notes
  int write_attempts = 300;                   // writing a piece of archive data
  std::chrono::milliseconds write_retry{1000};
};

// The server script event hook: event name and its arguments, with the script read from and
// the run logged through the caller's catalog object.
using ScriptEventHook =
    std::function<void(IServerSettings& settings, ICatalogLog& log, const std::string& event,
                       const std::vector<std::string>& args)>;

struct BackupServices {
  BackupServices(TWorkerPeerList& peer_list, CatalogEnvironment catalog_env)
      : peers(peer_list), catalog(std::move(catalog_env)) {}

  TWorkerPeerList& peers;
  CatalogEnvironment catalog;
  std::string server_version;
  ScriptEventHook run_script_event = [](IServerSettings&, ICatalogLog&, const std::string&,
                                        const std::vector<std::string>&) {};
  std::shared_ptr<IArchiveFollowUp> follow_up = std::make_shared<NoRetentionOrReplicationYet>();
  // Connects the network resource a store root needs (a mount); false when the root lies on
  // a resource that is still not connected, so that nothing is created beneath its mount point.
  std::function<bool(IServerSettings& settings, const std::string& root)> connect_store_resources;
  // A log event that could not be written at all.
  std::function<void(const std::string& station, const std::string& text, const std::string& why)>
      report_lost_event;
  BackupTiming timing;
  // The journal of archives not verified yet; none in tests that do not look at it.
  std::shared_ptr<UnverifiedArchives> unverified;
  // The size one job's archive may reach ("MaxArchiveSize" of the server's ini file).
  int64_t max_archive_size = kMaxArchiveOffset;
};

}  // namespace vtx
