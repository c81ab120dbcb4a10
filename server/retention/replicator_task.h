// Replication: copies the archives of chosen tasks from the backup store to a second place.
// One run is one TReplicatorTask of its kind's class: it reads its destination, connects the
// network resources it needs, builds the list of (source, target) items from the catalog's
// tasks and replicates them one by one, telling the server script and the log as it goes.
// The folder kind mirrors the store; the disc and tape kinds write each archive once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "server/catalog/catalog_layer.h"
#include "server/catalog/server_settings.h"
#include "server/net/notification_bus.h"

namespace vtx {

class NetworkPaths;

// Kinds as the log, the script and the window messages number them.
inline constexpr int32_t kReplicateRemote = 1;
inline constexpr int32_t kReplicateDisc = 2;
inline constexpr int32_t kReplicateTape = 3;

// The largest block one copy step moves.
inline constexpr size_t kReplicationBlock = 61440;
// How much of each end of two archives of one size is compared.
inline constexpr int64_t kReplicationCompared = 8192;

// The silent end of a cancelled run.
class EReplicationAborted : public EVTXExceptionBreak {
 public:
  EReplicationAborted() : EVTXExceptionBreak("Operacja przerwana.") {}
};

// A replication failure of the run itself (settings, destination).
class EReplication : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};

// The settings kind, log name and task field of a replication kind; raises EReplication
// "Brak określonego typu replikacji." for an unknown one.
ReplicationKind SettingsKind(int32_t kind);
std::string_view ReplicationLogName(int32_t kind);
int32_t TaskReplicationValue(const TTask& task, int32_t kind);

// One task's archives to replicate: the masks of its archives at the source and at the
// destination, and the task's value (1 all archives, 2 only those without blind entries).
struct ReplicationItem {
  std::string source_pattern;
  std::string target_pattern;
  int32_t value = 0;

  bool operator==(const ReplicationItem&) const = default;
};

struct ReplicationFilter {
  std::string station;  // empty: every station
  std::string task;     // empty: every task
};

// Every task of every station (templates left out) that replicates to the kind, in catalog
// order; a task whose archives already lie at the destination is left out.
std::vector<ReplicationItem> BuildReplicationItems(TVTXDBAbstractionLayer& db, int32_t kind,
                                                   const std::string& destination,
                                                   const ReplicationFilter& filter);

// The destination as a run may use it; raises EReplication for an empty or relative one, so
// that an unset destination never becomes the root folder.
std::string CheckedReplicationDestination(std::string_view destination);

// What a run needs from the server.
struct ReplicatorEnvironment {
  std::function<std::unique_ptr<TVTXDBAbstractionLayer>()> open_catalog;
  NetworkPaths* network = nullptr;  // none: nothing is connected
  // kNotifyReplicationStarted and kNotifyReplicationEnded; may be empty
  std::function<void(int32_t message, int32_t kind)> notify;
};

struct ReplicatorRequest {
  ReplicationFilter filter;
  bool simulation = false;
};

class TReplicatorTask {
 public:
  TReplicatorTask(int32_t kind, ReplicatorEnvironment env, ReplicatorRequest request);
  virtual ~TReplicatorTask() = default;
  TReplicatorTask(const TReplicatorTask&) = delete;
  TReplicatorTask& operator=(const TReplicatorTask&) = delete;

  int32_t Kind() const { return kind_; }
  // The whole run on the calling thread; never raises.
  void Run(std::stop_token stop);

 protected:
  virtual void ReplicateItem(const ReplicationItem& item, std::stop_token stop) = 0;
  virtual void Start(std::stop_token stop);
  virtual void Finish();
  // Raises when the destination read at the start cannot be used.
  virtual void CheckDestination(const std::string&) const {}

  // Raises EReplicationAborted once a stop is requested.
  void CheckCancel(std::stop_token stop) const;
  void Log(int32_t level, const std::string& text);
  void LogQuietly(int32_t level, const std::string& text);
  TVTXDBAbstractionLayer& Catalog() { return *db_; }
  const std::string& Destination() const { return destination_; }
  bool Simulation() const { return request_.simulation; }

 private:
  void RunItems(std::stop_token stop);
  // True when the loop is to stop after this failure.
  bool NoteFailure(const std::exception& e);
  std::vector<std::string> ScriptArguments() const;
  // A script event that a cancel of the run also ends; answers the function's value.
  std::string RunEvent(std::string_view name, const std::vector<std::string>& args);
  void Notify(int32_t message);

  int32_t kind_;
  ReplicatorEnvironment env_;
  ReplicatorRequest request_;
  std::unique_ptr<TVTXDBAbstractionLayer> db_;
  std::string destination_;
  std::string last_failure_;  // class and message of the previous failed item
  std::stop_token stop_;
};

// The folder kind: the destination mirrors the store.
class TReplicatorRemoteTask : public TReplicatorTask {
 public:
  TReplicatorRemoteTask(ReplicatorEnvironment env, ReplicatorRequest request)
      : TReplicatorTask(kReplicateRemote, std::move(env), std::move(request)) {}

 protected:
  void CheckDestination(const std::string& destination) const override;
  void ReplicateItem(const ReplicationItem& item, std::stop_token stop) override;

 private:
  void DeleteOutdated(const std::vector<std::string>& sources, std::vector<std::string>& targets,
                      std::stop_token stop);
  void CopyIfChanged(const std::string& source, const std::string& target_folder,
                     const std::vector<std::string>& targets, std::stop_token stop);
};

// The kinds that write each archive once to a medium and mark it as written.
class TReplicatorExternalTask : public TReplicatorTask {
 public:
  using TReplicatorTask::TReplicatorTask;

 protected:
  void ReplicateItem(const ReplicationItem& item, std::stop_token stop) override;
  virtual void WriteArchive(const std::string& destination, const std::string& archive) = 0;
  virtual uint8_t Mark() const = 0;
};

// This server has no disc writer or tape device configured: these runs say so.
class TReplicatorDiscTask : public TReplicatorExternalTask {
 public:
  TReplicatorDiscTask(ReplicatorEnvironment env, ReplicatorRequest request)
      : TReplicatorExternalTask(kReplicateDisc, std::move(env), std::move(request)) {}

 protected:
  void Start(std::stop_token stop) override;
  void WriteArchive(const std::string& destination, const std::string& archive) override;
  uint8_t Mark() const override;
};

class TReplicatorTapeTask : public TReplicatorExternalTask {
 public:
  TReplicatorTapeTask(ReplicatorEnvironment env, ReplicatorRequest request)
      : TReplicatorExternalTask(kReplicateTape, std::move(env), std::move(request)) {}

 protected:
  void Start(std::stop_token stop) override;
  void WriteArchive(const std::string& destination, const std::string& archive) override;
  uint8_t Mark() const override;
};

// The class of each kind; raises EReplication "Brak określonego typu replikacji." otherwise.
std::unique_ptr<TReplicatorTask> MakeReplicator(int32_t kind, ReplicatorEnvironment env,
                                                ReplicatorRequest request);

}  // namespace vtx
