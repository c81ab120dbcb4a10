#include "server/net/peer_catalog.h"

namespace vtx {

bool TPeerCatalog::SelectStation(const std::string& name) {
  name_ = name;
  return db_.SelectStation(name);
}

void TPeerCatalog::AddStation(const std::string& name) {
  db_.AddStation(name);
}

void TPeerCatalog::Log(int32_t level, const std::string& text, const std::string& task_name,
                       int32_t extra, int32_t kind) {
  // The station as the catalog spells it, so that its log rows and views agree.
  std::string station = db_.SelectedName();
  db_.Log(station.empty() ? name_ : station, level, text, task_name, extra, kind);
}

StationCatalogFactory PeerCatalogs(TCatalogEnvironment env) {
  return [env = std::move(env)] { return std::make_unique<TPeerCatalog>(env); };
}

}  // namespace vtx
