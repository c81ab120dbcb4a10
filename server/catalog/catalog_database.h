// The catalog access object: one private connection to the catalog file, bound to the thread
// that first uses it. A thread that touches the catalog creates and owns its own object. The
// object knows a selected station (the CON row of one name, and that station's Tasks rows),
// writes the event log, and moves a task's terms after a backup.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/date_time.h"
#include "server/catalog/catalog_errors.h"
#include "server/catalog/sqlite.h"
#include "server/model/task_model.h"

namespace vtx {

class TWarList;

// Pseudo-stations of the log.
inline constexpr std::string_view kLogServer = "*SERWER*";
inline constexpr std::string_view kLogHelper = "*POMOCNIK*";
inline constexpr std::string_view kLogReplicatorHdd = "*REPLIKATOR_HDD*";
inline constexpr std::string_view kLogReplicatorOdd = "*REPLIKATOR_ODD*";
inline constexpr std::string_view kLogReplicatorMtd = "*REPLIKATOR_MTD*";
bool IsPseudoStation(std::string_view name);

// What the log writer tells the rest of the server. The server's implementation passes the
// text to the connected worker's peer and posts notification 3024 (0, 0) to the console.
class CatalogObserver {
 public:
  virtual ~CatalogObserver() = default;
  // A log event of the station was written: its peer (when connected) shows it as caption.
  virtual void StationLogged(std::string_view station, int32_t level, std::string_view text) = 0;
  virtual void LogWritten() = 0;
};

// What every catalog object of one server shares. Nothing here is owned by the object.
struct CatalogEnvironment {
  std::string home;                     // the folder of VTXDataBase.abs
  TWarList* warnings = nullptr;         // may be absent (offline tools)
  CatalogObserver* observer = nullptr;  // may be absent
  std::function<TDateTime()> now = [] { return Now(); };
  int busy_timeout_ms = 5000;  // how long a statement waits for another connection's write
  int post_retry_sleep_ms = 100;
};

// Consecutive failed posts of a log row: a failure is retried after a pause until the fifth
// in a row, which goes through and starts the count again. A success ends the run of
// failures, so that the next failure gets its full retries.
class PostRetry {
 public:
  static constexpr int kAttempts = 5;
  explicit PostRetry(int sleep_ms) : sleep_ms_(sleep_ms) {}
  void Run(const std::function<void()>& post);
  int Failures() const { return failures_; }

 private:
  int sleep_ms_;
  int failures_ = 0;
};

class TVTXDataBase {
 public:
  // Opens the catalog file (it must exist with its base tables) and creates the tables that
  // are created on demand.
  explicit TVTXDataBase(CatalogEnvironment env);
  virtual ~TVTXDataBase();
  TVTXDataBase(const TVTXDataBase&) = delete;
  TVTXDataBase& operator=(const TVTXDataBase&) = delete;

  // "Session_TC_<tick>UN_<n>": unique for every object of the process.
  const std::string& UniqueName() const { return unique_name_; }

  // ---- Selection ----
  // Filters on the name as data, without regard to case. True when exactly one row matches.
  bool SelectStation(std::string_view name);
  bool IsSelected();
  void RequireSelected();
  // The selected station's name as the catalog spells it; empty without a selection.
  std::string SelectedName();
  // A column of the selected station's CON row.
  sql::Value Field(std::string_view column);

  // Writes the columns into the selected station's CON row (CON) or the table's first row
  // (any other table). Without such a row nothing happens, unless `allow_unselected`: then a
  // row is added (a CON row takes the selected name when NAME is not among the columns).
  void SetFields(std::string_view table, const std::vector<std::string>& names,
                 const std::vector<sql::Value>& values, bool allow_unselected);
  void SetStationFields(const std::vector<std::string>& names,
                        const std::vector<sql::Value>& values, bool allow_unselected) {
    SetFields("CON", names, values, allow_unselected);
  }

  // ---- Event log ----
  void Log(std::string_view station, int32_t level, std::string_view text,
           std::string_view task_name = {}, int32_t extra = 0, int32_t kind = 0);
  int PostRetries() const { return post_retry_.Failures(); }

  // ---- Tasks of the selected station ----
  TTaskList LoadTasks();                  // table order; nothing without a selection
  TTask FindTask(std::string_view name);  // EVTXNotFound
  void SaveTask(const TTask& task);       // update the row of that name, or append one
  // The terms after a backup of the task (or a cancelled preparation).
  void UpdateTerms(std::string_view task_name, bool shutdown);

  // ---- Access to the connection for statements ----
  sql::Database& Connection();
  const CatalogEnvironment& Environment() const { return env_; }
  TDateTime CurrentTime() const { return env_.now(); }

 protected:
  // The facade walks the templates without losing its caller's selection.
  friend class TVTXDBAbstractionLayer;

  void CheckThread();
  // The selected station as stored, without the thread check.
  std::optional<std::string> SelectedRow();
  std::optional<std::string> FilterName() const { return filter_; }
  void SetFilter(std::optional<std::string> filter) { filter_ = std::move(filter); }
  void InsertLogRow(std::string_view station, int32_t level, std::string_view text,
                    std::string_view task_name, int32_t extra, int32_t kind);
  void WriteTermsSummary(const TTermsInfo& terms);

 private:
  CatalogEnvironment env_;
  std::atomic<std::thread::id> owner_{};
  std::string unique_name_;
  sql::Database db_;
  std::optional<std::string> filter_;
  PostRetry post_retry_;
  std::optional<sql::Statement> log_insert_;  // kept prepared: the log is written most
};

}  // namespace vtx
