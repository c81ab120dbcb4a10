// What the console's read-only views show, as JSON: the stations with their tasks and the
// connected workers (the task table and the event log have their own files).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "server/catalog/catalog_layer.h"
#include "server/catalog/warning_list.h"
#include "server/net/worker_peer.h"

namespace vtx {

// The station table ("Stacje"), each station with its rows of the task table ("Zadania").
nlohmann::json StationsView(TVTXDBAbstractionLayer& db, const TWorkerPeerList& peers,
                            const TWarList& warnings);

// The read counters of the workers, moved once a second into a ring of ten one-second slots
// per connection: "Odczyt".
class WorkerReadRates {
 public:
  static constexpr size_t kSlots = 10;
  // Takes every peer's bytes read since the last tick; forgets connections that are gone.
  void Tick(const TWorkerPeerList& peers);
  // (sum of the slots div 9) div 1024 * 8: kb/s as the design counts them.
  int64_t KilobitsPerSecond(uint64_t peer_id) const;

 private:
  struct Ring {
    std::array<int64_t, kSlots> slots{};
    size_t next = 0;
  };
  mutable std::mutex lock_;
  std::map<uint64_t, Ring> rings_;
};

// "Aktywne stacje robocze".
nlohmann::json WorkersView(const TWorkerPeerList& peers, const WorkerReadRates& rates);

// "Adres IP" in the form that sorts ("$C0.$A8.$01.$02") and as shown ("192.168.1.2"); a text
// that is no IPv4 address gives "$FF.$FF.$FF.$FF" / "255.255.255.255".
std::string IpSortForm(const std::string& ip);
std::string IpShownForm(const std::string& sort_form);
// "Odczyt": "### ##0" + " kb/s".
std::string ReadRateText(int64_t kilobits_per_second);

}  // namespace vtx
