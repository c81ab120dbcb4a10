#include "server/net/peer_catalog.h"

namespace vtx {

bool PeerCatalog::SelectStation(const std::string& name) {
  name_ = name;
  return db_.SelectStation(name);
}

void PeerCatalog::AddStation(const std::string& name) {
  db_.AddStation(name);
}

void PeerCatalog::Log(int32_t level, const std::string& text, const std::string& task_name,
                      int32_t extra, int32_t kind) {
  // The station as the catalog spells it, so that its log rows and views agree.
  std::string station = db_.SelectedName();
  db_.Log(station.empty() ? name_ : station, level, text, task_name, extra, kind);
}

StationCatalogFactory PeerCatalogs(CatalogEnvironment env) {
  return [env = std::move(env)] { return std::make_unique<PeerCatalog>(env); };
}

}  // namespace vtx
