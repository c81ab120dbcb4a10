// The event log as the console pages through it: ordered by LOGTIME (and by row for events of
// one moment), read a page at a time from a key, so that a page costs the same at any depth
// of a log of any size. The event view hides the routine kinds at information level unless
// it shows everything; the replication views show one pseudo-station each.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/date_time.h"
#include "server/catalog/catalog_database.h"

namespace vtx {

enum class LogViewKind { kEvents, kReplicationHdd, kReplicationOdd, kReplicationMtd };

struct LogRow {
  int64_t id = 0;  // the row's key within the log
  std::string name;
  TDateTime time = 0;
  int32_t level = 0;
  std::string text;
  int32_t kind = 0;
  int32_t extra = 0;
  std::string task_name;
};

// A position in the log's order.
struct LogKey {
  TDateTime time = 0;
  int64_t id = 0;
};
inline LogKey KeyOf(const LogRow& row) {
  return {row.time, row.id};
}

// A detailed entry: one the event view hides unless it shows everything.
bool IsDetailedLogEntry(int32_t kind, int32_t level);

// The group of a kind as the filter offers it: "System", "Archiwizacja", ...
std::string LogKindGroupName(int32_t kind);

class LogView {
 public:
  LogView(TVTXDataBase& catalog, LogViewKind kind, bool show_all = false);

  void SetShowAll(bool show_all) { show_all_ = show_all; }
  bool ShowAll() const { return show_all_; }
  // A further condition on the shown rows (the console's filters): a fixed SQL text with "?"
  // for each of `values`, which reach the statement only as bound parameters.
  void SetCondition(std::string condition, std::vector<sql::Value> values);

  // Pages come in the log's order (oldest first).
  std::vector<LogRow> Newest(int count);
  std::vector<LogRow> Oldest(int count);
  std::vector<LogRow> Before(const LogKey& key, int count);  // the rows just older
  std::vector<LogRow> After(const LogKey& key, int count);   // the rows just newer
  int64_t Count();
  // The number of shown rows before the key: the position for a scroll bar.
  int64_t CountBefore(const LogKey& key);

 private:
  std::string Filter() const;
  void BindFilter(sql::Statement& s, int& index) const;
  std::vector<LogRow> Page(std::string_view condition, bool descending, const LogKey* key,
                           int count);

  TVTXDataBase& catalog_;
  LogViewKind kind_;
  bool show_all_;
  std::string condition_;
  std::vector<sql::Value> condition_values_;
};

// Counts the view's rows on a thread of its own (with its own catalog object, as every thread
// has) while the calling thread waits in steps of 100 ms, calling `progress` with 1 after each
// step and with 0 at the end. A failure of the count reaches the caller.
int64_t CountOnOwnThread(const CatalogEnvironment& env, LogViewKind kind, bool show_all,
                         const std::function<void(int)>& progress);

// The scaled record numbers of a grid that never counts the whole log on the console's thread:
// it reports 1000000 records and a position scaled from the real one.
inline constexpr int64_t kScaledRecordCount = 1000000;
int64_t ScaledRecordNumber(int64_t real_number, int64_t real_count);
// The real record for a scaled position v (at least 1).
int64_t RealRecordNumber(int64_t scaled, int64_t real_count);

}  // namespace vtx
