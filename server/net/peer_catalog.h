// The catalog as a worker peer uses it: a catalog access object of the connection's thread with
// the peer's station selected.
#pragma once

#include <memory>

#include "server/catalog/catalog_layer.h"
#include "server/net/peer_links.h"

namespace vtx {

class PeerCatalog : public IStationCatalog {
 public:
  explicit PeerCatalog(CatalogEnvironment env) : db_(std::move(env)) {}

  bool SelectStation(const std::string& name) override;
  void AddStation(const std::string& name) override;
  bool Active() override { return db_.Active(); }
  bool TimeSync() override { return db_.TimeSync(); }
  bool NetworkWarnings() override { return db_.NetworkWarnings(); }
  TWorkerSettings WorkerSettings() override { return db_.WorkerSettings(); }
  TSpeedLimit SpeedLimit() override { return db_.SpeedLimit(); }
  void Log(int32_t level, const std::string& text, const std::string& task_name, int32_t extra,
           int32_t kind) override;

 private:
  TVTXDBAbstractionLayer db_;
  std::string name_;
};

// Catalog objects for the connection threads, each opened on the thread that asks for it.
StationCatalogFactory PeerCatalogs(CatalogEnvironment env);

}  // namespace vtx
