// What the console's read-only views show, as JSON: the stations with their tasks, the
// connected workers and pages of the event log chosen by station, level and text.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "server/catalog/catalog_layer.h"
#include "server/catalog/log_view.h"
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

struct LogFilter {
  std::string station;           // empty: every station; else the name without regard to case
  int32_t level = 0;             // 0: every level; else exactly 2000, 3000 or 5000
  std::string text;              // empty: any; else a part of the text, without regard to case
  std::string task;              // empty: every task; else the task name without regard to case
  int32_t group = -1;            // "Op.": -1 every kind; 0 … 4 the kinds group * 1000 … + 999
  bool show_all = false;         // "Szczegóły": the detailed entries too
  std::optional<LogKey> before;  // the page just older than this row; none: the newest
};

inline constexpr int kLogPageRows = 100;
// A filter that matches little must not read the whole log for one page: a page reads at
// most this many rows, and says where to go on.
inline constexpr int kLogScanLimit = 20000;

// Rows newest first; "more" holds the key to ask for the next older page with, when the log
// holds rows older than the last one read.
nlohmann::json LogPage(TVTXDataBase& catalog, const LogFilter& filter);

// "Eksportuj...": every row the filter shows (its `before` ignored), oldest first, as a text
// file with one tab-separated line per entry, or as CSV (";" between fields, UTF-8 with its
// byte order mark, so that a spreadsheet reads Polish letters right).
enum class LogExportFormat { kText, kCsv };
std::string LogExport(TVTXDataBase& catalog, const LogFilter& filter, LogExportFormat format);

// The choices of the "Stacja" filter: the pseudo-stations, then the stations of the catalog.
nlohmann::json LogStationChoices(TVTXDBAbstractionLayer& db);

}  // namespace vtx
