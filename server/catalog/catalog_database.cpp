#include "server/catalog/catalog_database.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/sequence.h"
#include "base/strings.h"
#include "base/text_format.h"
#include "server/catalog/catalog_errors.h"
#include "server/catalog/catalog_schema.h"
#include "server/catalog/catalog_tasks.h"
#include "server/catalog/warning_list.h"
#include "server/model/task_terms.h"

namespace vtx {
namespace {

constexpr std::string_view kNotSelected =
    "Nie ustawiono nazwy komputera lub brak komputera w bazie.";

// Two objects built within the same millisecond share the tick, so a sequence number follows it,
// as in TC_51234UN_7.
std::string UniqueSuffix() {
  const auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  return "TC_" + std::to_string(tick) + "UN_" + std::to_string(NextSequenceNumber());
}

// Switching to the write-ahead log needs the file to itself, and SQLite answers "busy" at once
// instead of waiting as the busy timeout says: objects opened side by side on a catalog not yet
// switched would fail. A catalog already in that mode, as every one is after its first opening,
// is only asked.
void UseWriteAheadLog(sql::Database& db, int busy_timeout_ms) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(busy_timeout_ms, 0));
  for (;;) {
    try {
      sql::Statement mode = db.Prepare("PRAGMA journal_mode");
      if (mode.Step() && LowerCase(mode.Text(0)) == "wal") return;
      mode.Reset();
      db.Exec("PRAGMA journal_mode = WAL");
      return;
    } catch (const EDBEngineError& e) {
      if (e.PrimaryCode() != 5 || std::chrono::steady_clock::now() >= until) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Cuts a text to the length its column is declared with: 300 characters meant for DESCRIPT are
// stored as 256.
std::string FittedText(std::string_view table, std::string_view column, std::string_view text) {
  return FitToColumn(FindColumnDef(table, column), text);
}

}  // namespace

// The comparison is exact, case included, unlike the lookup of stations in CON.
bool IsPseudoStation(std::string_view name) {
  for (std::string_view pseudo :
       {kLogServer, kLogHelper, kLogReplicatorHdd, kLogReplicatorOdd, kLogReplicatorMtd})
    if (name == pseudo) return true;
  return false;
}

// Only EDBEngineError is retried; other exceptions leave at once. Four failures followed by a
// success make five calls and four pauses, while a fifth failure is rethrown without a further
// pause.
void PostRetry::Run(const std::function<void()>& post) {
  for (;;) {
    try {
      post();
      failures_ = 0;
      return;
    } catch (const EDBEngineError&) {
      if (++failures_ >= kAttempts) {
        failures_ = 0;
        throw;
      }
    }
    // The pause blocks the calling thread. With the default environment a post that stays blocked
    // can take five busy timeouts of 5000 ms plus four pauses of 100 ms, about 25.4 seconds,
    // before it fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms_));
  }
}

// ---- Life ------------------------------------------------------------------------------

TVTXDataBase::TVTXDataBase(CatalogEnvironment env)
    : env_(std::move(env)),
      unique_name_(UniqueSuffix()),
      db_(CatalogFilePath(env_.home), sql::OpenMode::kReadWrite),
      post_retry_(env_.post_retry_sleep_ms) {
  db_.SetBusyTimeout(env_.busy_timeout_ms);
  UseWriteAheadLog(db_, env_.busy_timeout_ms);
  // With the write-ahead log a commit survives a crash of the program without a flush of its
  // own; only a power failure may lose the newest commits, never the file's consistency.
  db_.Exec("PRAGMA synchronous = NORMAL");
  for (std::string_view table : {kTableCon, kTableLog, kTableSto, kTableSettings})
    if (!db_.TableExists(table))
      throw EVTXDataBase(
          FormatText("Błąd wewnętrzny DBT01 - Brak tabeli %S w bazie danych.", {table}));
  CreateMissingTables(db_);
}

TVTXDataBase::~TVTXDataBase() = default;

// The constructor does not call this, so an object may be built on one thread and handed to
// another before its first use.
void TVTXDataBase::CheckThread() {
  const std::thread::id me = std::this_thread::get_id();
  std::thread::id owner{};
  // A default id means that nobody owns the object yet, and the exchange then claims it. If the
  // exchange fails, it loads the present owner into `owner`, which the second test compares with
  // the caller.
  if (owner_.compare_exchange_strong(owner, me) || owner == me) return;
  throw EVTXDBAbstractionLayer("Dostęp do bazy z błędnego wątku.");
}

sql::Database& TVTXDataBase::Connection() {
  CheckThread();
  return db_;
}

// ---- Selection -------------------------------------------------------------------------

std::optional<std::string> TVTXDataBase::SelectedRow() {
  if (!filter_) return std::nullopt;
  // LIMIT 2 is enough to tell one match from several; names that differ only in case count as
  // ambiguous and give no selection.
  auto s = db_.Prepare("SELECT NAME FROM CON WHERE FOLDNAME(NAME) = FOLDNAME(?) LIMIT 2");
  s.Bind(1, *filter_);
  if (!s.Step()) return std::nullopt;
  std::string name = s.Text(0);
  if (s.Step()) return std::nullopt;
  return name;
}

bool TVTXDataBase::SelectStation(std::string_view name) {
  CheckThread();
  // The name is kept even when no row matches. SetFields relies on this to add a row for a station
  // that does not exist yet.
  filter_ = std::string(name);
  return SelectedRow().has_value();
}

bool TVTXDataBase::IsSelected() {
  CheckThread();
  return SelectedRow().has_value();
}

void TVTXDataBase::RequireSelected() {
  if (!IsSelected()) throw EVTXDBAbstractionLayer(std::string(kNotSelected));
}

std::string TVTXDataBase::SelectedName() {
  CheckThread();
  return SelectedRow().value_or(std::string());
}

sql::Value TVTXDataBase::Field(std::string_view column) {
  RequireSelected();
  // A column name cannot be a bound parameter, so it is first matched against the table's real
  // columns and then quoted.
  const std::string spelled = db_.ColumnSpelling(kTableCon, column);
  if (spelled.empty())
    throw EVTXDataBase(FormatText("Brak pola %S w tabeli %S.", {column, kTableCon}));
  auto s = db_.Prepare("SELECT " + sql::QuoteIdentifier(spelled) +
                       " FROM CON WHERE FOLDNAME(NAME) = FOLDNAME(?)");
  s.Bind(1, *filter_);
  // The row may vanish between the check above and this query; the result is then an empty value.
  return s.Step() ? s.ValueAt(0) : sql::Value{};
}

// All names are resolved and all texts fitted before the first write, so an unknown column leaves
// the table untouched.
void TVTXDataBase::SetFields(std::string_view table, const std::vector<std::string>& names,
                             const std::vector<sql::Value>& values, bool allow_unselected) {
  CheckThread();
  if (names.size() != values.size())
    throw EVTXDataBase("TVTXDataBase.SetFields: Różna liczba pól i parametrów");
  if (!db_.TableExists(table))
    throw EVTXDataBase(FormatText("Brak tabeli %S w bazie danych.", {table}));
  const bool station_row = SameTextNoCase(table, kTableCon);
  std::vector<std::string> columns;
  std::vector<sql::Value> fitted;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string spelled = db_.ColumnSpelling(table, names[i]);
    if (spelled.empty())
      throw EVTXDataBase(FormatText("Brak pola %S w tabeli %S.", {names[i], table}));
    const std::string* text = std::get_if<std::string>(&values[i]);
    fitted.push_back(text ? sql::Value(FittedText(table, spelled, *text)) : values[i]);
    columns.push_back(std::move(spelled));
  }

  std::optional<int64_t> row;
  {
    auto find = station_row
                    ? db_.Prepare("SELECT rowid FROM CON WHERE FOLDNAME(NAME) = FOLDNAME(?)")
                    : db_.Prepare("SELECT rowid FROM " + sql::QuoteIdentifier(table) +
                                  " ORDER BY rowid LIMIT 1");
    if (station_row) {
      if (filter_)
        find.Bind(1, *filter_);
      else
        find.Bind(1, nullptr);
    }
    if (find.Step()) row = find.Integer(0);
  }
  if (!row) {
    if (!allow_unselected) return;
    // With the filter NOWA and only DISPLAY given, the insert covers DISPLAY and NAME, the latter
    // filled from the filter.
    if (station_row && std::none_of(columns.begin(), columns.end(), [](const std::string& c) {
          return SameTextNoCase(c, "NAME");
        })) {
      // A station row is never added without its name.
      if (!filter_ || filter_->empty()) throw EVTXDBAbstractionLayer(std::string(kNotSelected));
      columns.push_back("NAME");
      fitted.push_back(FittedText(kTableCon, "NAME", *filter_));
    }
    std::string list, marks;
    for (size_t i = 0; i < columns.size(); ++i) {
      list += (i ? ", " : "") + sql::QuoteIdentifier(columns[i]);
      marks += i ? ", ?" : "?";
    }
    auto insert = db_.Prepare("INSERT INTO " + sql::QuoteIdentifier(table) + " (" + list +
                              ") VALUES (" + marks + ")");
    for (size_t i = 0; i < fitted.size(); ++i) insert.Bind(static_cast<int>(i + 1), fitted[i]);
    insert.Run();
    return;
  }
  // An UPDATE with an empty SET list would not be valid SQL.
  if (columns.empty()) return;
  std::string assignments;
  for (size_t i = 0; i < columns.size(); ++i)
    assignments += (i ? ", " : "") + sql::QuoteIdentifier(columns[i]) + " = ?";
  // Addressing the row by rowid keeps the update on target even when NAME is among the changed
  // columns.
  auto update = db_.Prepare("UPDATE " + sql::QuoteIdentifier(table) + " SET " + assignments +
                            " WHERE rowid = ?");
  for (size_t i = 0; i < fitted.size(); ++i) update.Bind(static_cast<int>(i + 1), fitted[i]);
  // The rowid follows the column values: with two columns it is parameter 3.
  update.Bind(static_cast<int>(fitted.size() + 1), *row);
  update.Run();
}

// ---- Event log -------------------------------------------------------------------------

void TVTXDataBase::InsertLogRow(std::string_view station, int32_t level, std::string_view text,
                                std::string_view task_name, int32_t extra, int32_t kind) {
  static const ColumnDef* const name = FindColumnDef(kTableLog, "NAME");
  static const ColumnDef* const message = FindColumnDef(kTableLog, "TEXT");
  static const ColumnDef* const task = FindColumnDef(kTableLog, "TASKNAME");
  if (!log_insert_)
    log_insert_.emplace(
        db_.Prepare("INSERT INTO LOG (NAME, LOGTIME, LVL, TEXT, LOGTYPE, LOGADD, TASKNAME) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)"));
  sql::Statement& insert = *log_insert_;
  // An earlier attempt may have thrown halfway, and a statement must be reset before it is bound
  // again.
  insert.Reset();
  // The clock is read on each attempt, so a retried row carries the time of the attempt that
  // succeeded. Note that `kind` goes to LOGTYPE and `extra` to LOGADD, the reverse of the
  // parameter order.
  insert.BindAll(FitToColumn(name, station), env_.now(), int64_t{level}, FitToColumn(message, text),
                 int64_t{kind}, int64_t{extra}, FitToColumn(task, task_name));
  insert.Run();
  insert.Reset();
}

void TVTXDataBase::Log(std::string_view station, int32_t level, std::string_view text,
                       std::string_view task_name, int32_t extra, int32_t kind) {
  CheckThread();
  try {
    // Thrown inside the try block, so that the caller gets an EVTXLogException that still quotes
    // the lost event.
    if (station.empty())
      throw EVTXDataBase("Błąd wewnętrzny DL01 - Nazwa komputera nie może być pusta.");
    post_retry_.Run([&] { InsertLogRow(station, level, text, task_name, extra, kind); });
    if (env_.observer) env_.observer->StationLogged(station, level, text);
    // Noted before LogWritten, so an observer that reads the warning list on that call finds this
    // event included.
    if (env_.warnings) env_.warnings->Note(station, level);
    if (env_.observer) env_.observer->LogWritten();
  } catch (const std::exception& e) {
    throw EVTXLogException("Nie można utworzyć wpisu logowania z powodu: " + std::string(e.what()) +
                           "\nLogowane zdarzenie: " + std::string(text));
  }
}

// ---- Tasks -----------------------------------------------------------------------------

TTaskList TVTXDataBase::LoadTasks() {
  CheckThread();
  auto station = SelectedRow();
  return station ? ReadStationTasks(db_, *station) : TTaskList{};
}

TTask TVTXDataBase::FindTask(std::string_view name) {
  // The qualifier is needed because the member of the same name hides the free function.
  return vtx::FindTask(LoadTasks(), name);
}

void TVTXDataBase::SaveTask(const TTask& task) {
  CheckThread();
  auto station = SelectedRow();
  // Without a station or a task name the call does nothing and reports nothing.
  if (!station || task.TaskName.empty()) return;
  WriteStationTask(db_, *station, task);
}

void TVTXDataBase::WriteTermsSummary(const TTermsInfo& terms) {
  // Only an existing row: a station deleted meanwhile must not come back as a nameless row.
  auto s = db_.Prepare(
      "UPDATE CON SET LASTTERM = ?, NEXTTERM = ?, NextTaskName = ? WHERE FOLDNAME(NAME) = "
      "FOLDNAME(?)");
  s.BindAll(terms.LastTerm, terms.NextTerm,
            FittedText(kTableCon, "NextTaskName", terms.NextTaskName), filter_.value_or(""));
  s.Run();
}

// Reading the tasks, moving the term and writing the summary share one transaction, so that the
// summary agrees with the task rows it was computed from.
void TVTXDataBase::UpdateTerms(std::string_view task_name, bool shutdown) {
  CheckThread();
  try {
    sql::Transaction tx(db_);
    const auto station = SelectedRow();
    if (!station) return;
    TTask task = vtx::FindTask(ReadStationTasks(db_, *station), task_name);
    const TDateTime now = env_.now();
    // At 45000.5 a daily task due at 45000.25 moves to 45001.25, while one due at 45000.75 keeps
    // its term. On shutdown a bsIfNotRunToday task moves even though its term is still ahead.
    if (now >= task.NextTerm || (shutdown && task.BackOnShutdown == bsIfNotRunToday))
      task.NextTerm =
          NextTermFrom(task.ScheduleType, task.ScheduleData, nullptr, now, task.NextTerm);
    task.LastTerm = now;
    WriteStationTask(db_, *station, task);
    // The tasks are read again after the write, so that the summary sees the new terms.
    WriteTermsSummary(TermsInfoOf(ReadStationTasks(db_, *station)));
    tx.Commit();
  } catch (const std::exception& e) {
    throw EVTXDataBase("Zmiana terminów nie powiodła się. " + std::string(e.what()));
  }
}

}  // namespace vtx
