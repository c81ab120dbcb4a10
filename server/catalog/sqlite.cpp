/*
 * Wraps a SQLite connection, its statements, transactions and backup in owning objects that turn
 * engine errors into EDBEngineError. A Database opens the handle and prepares Statements, which
 * bind parameters, step through rows and read columns, either typed or as a Value. Statements keep
 * a pointer to their Database for error reports, so it must outlive them and stay in place. The As
 * functions convert a Value leniently, falling back to zero or empty text instead of raising.
 */
#include "server/catalog/sqlite.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "base/strings.h"
#include "base/text_format.h"
#include "server/model/task_names.h"

namespace vtx::sql {
namespace {

// With a connection, message and code come from its most recent error, so this must run before
// another call on it. Without one, only the result code can be described.
[[noreturn]] void RaiseEngine(sqlite3* db, int rc, std::string_view what) {
  std::string reason = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  throw EDBEngineError(code, FormatText("Błąd bazy danych (%D): %S [%S]", {code, reason, what}));
}

std::string ShortestReal(double v) {
  // to_chars without a precision writes the shortest text that reads back as the same number, such
  // as 0.1 for 0.1, and 64 characters are ample for it.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

// FOLDNAME(text): the name upper-cased as the program folds names, Polish letters included;
// the engine's NOCASE folds ASCII letters only.
void FoldName(sqlite3_context* context, int, sqlite3_value** args) {
  // NULL stays NULL, so a comparison of two folded names never matches on a missing one.
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  // The text is fetched before its byte count, because fetching may convert the value and change
  // its size.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const std::string folded = UpperName(
      std::string_view(text ? text : "", static_cast<size_t>(sqlite3_value_bytes(args[0]))));
  // SQLITE_TRANSIENT makes the engine copy the result, as the local string is gone after the
  // return.
  sqlite3_result_text(context, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

}  // namespace

bool IsNull(const Value& v) {
  return std::holds_alternative<std::monostate>(v);
}

int64_t AsInteger(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) return 0;
    // Casting a real outside the range of int64_t is undefined, so values near the limit of about
    // 9.22e18 already give 0.
    if (*d >= 9.2e18 || *d <= -9.2e18) return 0;
    return static_cast<int64_t>(*d);
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    int64_t out = 0;
    std::string trimmed = Trim(*s);
    // Reads the leading number only: "12abc" gives 12, while "abc", "+5" or a number too large
    // leaves 0.
    std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), out);
    return out;
  }
  return 0;
}

double AsReal(const Value& v) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&v)) {
    double out = 0;
    std::string trimmed = Trim(*s);
    // Takes a point as the decimal sign whatever the locale, so "1,5" gives 1.
    std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), out);
    return out;
  }
  return 0;
}

std::string AsText(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return ShortestReal(*d);
  if (auto* b = std::get_if<Blob>(&v)) return std::string(b->begin(), b->end());
  return {};
}

bool AsBool(const Value& v) {
  // Reals are tested directly, since AsInteger would cut 0.5 to 0 and make it false.
  if (auto* d = std::get_if<double>(&v)) return *d != 0;
  return AsInteger(v) != 0;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Doubling keeps a quote inside the name: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// ---- Database --------------------------------------------------------------------------

Database::Database(const std::string& path, OpenMode mode) : path_(path) {
  // Serialised mode lets threads share the connection, but the last row id and the change count
  // still belong to the whole connection.
  int flags = SQLITE_OPEN_FULLMUTEX;
  switch (mode) {
    case OpenMode::kReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::kReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
    case OpenMode::kCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
  }
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle that carries the reason. It is read before Close, and
    // Close is called by hand because the destructor does not run when a constructor throws.
    std::string reason = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    Close();
    throw EDBEngineError(code, FormatText("Błąd bazy danych (%D): %S [%S]", {code, reason, path}));
  }
  sqlite3_extended_result_codes(db_, 1);
  // Functions belong to a connection, so each one opened registers FOLDNAME again. The
  // deterministic flag promises the same result for the same input.
  rc = sqlite3_create_function(db_, "FOLDNAME", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               FoldName, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Close();
    throw EDBEngineError(rc, FormatText("Błąd bazy danych (%D): %S [%S]",
                                        {rc, std::string(sqlite3_errstr(rc)), path}));
  }
}

Database::~Database() {
  Close();
}

// The source is left with a null handle, so its destructor closes nothing.
Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)) {}

Database& Database::operator=(Database&& other) noexcept {
  // Assigning an object to itself would otherwise close the handle it is about to keep.
  if (this != &other) {
    Close();
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

void Database::Close() noexcept {
  // The v2 close puts off the real closing until the remaining statements are finalised, where the
  // plain one would refuse with a busy error.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Database::Check(int rc, std::string_view what) const {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) RaiseEngine(db_, rc, what);
}

void Database::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  Check(sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr), sql);
}

Statement Database::Prepare(std::string_view sql) {
  return Statement(*this, sql);
}

void Database::SetBusyTimeout(int ms) {
  Check(sqlite3_busy_timeout(db_, ms), "busy_timeout");
}

int64_t Database::LastInsertRowId() const {
  return sqlite3_last_insert_rowid(db_);
}

int64_t Database::Changes() const {
  return sqlite3_changes64(db_);
}

bool Database::TableExists(std::string_view table) {
  auto s = Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
  s.Bind(1, table);
  return s.Step();
}

bool Database::IndexExists(std::string_view index) {
  auto s = Prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ? COLLATE NOCASE");
  s.Bind(1, index);
  return s.Step();
}

std::vector<std::string> Database::ColumnNames(std::string_view table) {
  auto s = Prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid");
  s.Bind(1, table);
  std::vector<std::string> names;
  while (s.Step()) names.push_back(s.Text(0));
  return names;
}

bool Database::HasColumn(std::string_view table, std::string_view column) {
  return !ColumnSpelling(table, column).empty();
}

std::string Database::ColumnSpelling(std::string_view table, std::string_view column) {
  for (const std::string& name : ColumnNames(table))
    if (SameTextNoCase(name, column)) return name;
  return {};
}

int64_t Database::RowCount(std::string_view table) {
  auto s = Prepare("SELECT count(*) FROM " + QuoteIdentifier(table));
  // count(*) without grouping yields one row even for an empty table, so the result of Step is not
  // tested.
  s.Step();
  return s.Integer(0);
}

// ---- Statement -------------------------------------------------------------------------

Statement::Statement(Database& db, std::string_view sql) : db_(&db) {
  // The engine takes the length as an int; a longer text would be cut by the cast below.
  if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    throw EDBEngineError(SQLITE_TOOBIG, "Błąd bazy danych: zbyt długie polecenie");
  int rc =
      sqlite3_prepare_v2(db.Handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  // A failed prepare leaves stmt_ null, so there is nothing to finalise when this throws.
  db.Check(rc, sql);
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::Bind(int index, std::nullptr_t) {
  db_->Check(sqlite3_bind_null(stmt_, index), "bind");
  return *this;
}

Statement& Statement::Bind(int index, int64_t value) {
  db_->Check(sqlite3_bind_int64(stmt_, index, value), "bind");
  return *this;
}

Statement& Statement::Bind(int index, double value) {
  db_->Check(sqlite3_bind_double(stmt_, index, value), "bind");
  return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
  // The engine copies the bytes, so the caller's text may go away before the statement is stepped.
  db_->Check(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
      "bind");
  return *this;
}

Statement& Statement::Bind(int index, std::span<const uint8_t> blob) {
  db_->Check(sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT), "bind");
  return *this;
}

Statement& Statement::Bind(int index, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // std::monostate needs its own branch: it would convert back to a Value and call this same
        // overload without end.
        if constexpr (std::is_same_v<T, std::monostate>)
          Bind(index, nullptr);
        else
          Bind(index, v);
      },
      value);
  return *this;
}

bool Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  const char* sql = sqlite3_sql(stmt_);
  // RaiseEngine does not return, so no return statement is needed here.
  RaiseEngine(db_->Handle(), rc, sql ? sql : "");
}

void Statement::Reset() {
  // The result is ignored because it repeats the error of the last step, which Step has already
  // raised. Resetting alone keeps the bound values, hence the separate clearing, after which
  // parameters are NULL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::ColumnCount() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::ColumnName(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::Integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::Real(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string Statement::Text(int column) const {
  // Text first, then size: the first call may convert the column, and the size must describe the
  // converted form. Using the size keeps zero bytes inside the text.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size)) : "";
}

Blob Statement::BlobValue(int column) const {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  // The engine gives a null pointer for NULL and for a zero-length blob, so both come back empty;
  // IsNull tells them apart.
  return data ? Blob(data, data + size) : Blob();
}

Value Statement::ValueAt(int column) const {
  // Choosing the getter by the stored type avoids a conversion, so a real stays a real and a blob
  // stays a blob.
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return Integer(column);
    case SQLITE_FLOAT:
      return Real(column);
    case SQLITE_TEXT:
      return Text(column);
    case SQLITE_BLOB:
      return BlobValue(column);
    default:
      return std::monostate{};
  }
}

// ---- Transaction -----------------------------------------------------------------------

Transaction::Transaction(Database& db)
    : db_(db), nested_(sqlite3_get_autocommit(db.Handle()) == 0) {
  // BEGIN IMMEDIATE takes the write lock now, so a busy database shows here rather than at the
  // first write. The fixed savepoint name may repeat at deeper levels, because the engine picks
  // the innermost one.
  db_.Exec(nested_ ? "SAVEPOINT nested" : "BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (!open_) return;
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so it must be released too.
  const char* undo = nested_ ? "ROLLBACK TO nested; RELEASE nested" : "ROLLBACK";
  // Calls the engine directly because Exec can throw, which a destructor must not do.
  sqlite3_exec(db_.Handle(), undo, nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
  db_.Exec(nested_ ? "RELEASE nested" : "COMMIT");
  // Reached only when the commit succeeded; after a failed one the destructor still rolls back.
  open_ = false;
}

// ---- Backup ----------------------------------------------------------------------------

void BackupDatabase(Database& source, const std::string& target_path) {
  Database target(target_path, OpenMode::kCreate);
  sqlite3_backup* backup = sqlite3_backup_init(target.Handle(), "main", source.Handle(), "main");
  if (!backup) target.Check(sqlite3_errcode(target.Handle()), "backup");
  // A count of -1 copies all remaining pages in one call.
  int rc = sqlite3_backup_step(backup, -1);
  // Finishing frees the backup object, so it comes before the checks, which may throw. The step's
  // own error is then reported first.
  int finish = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) target.Check(rc, "backup");
  target.Check(finish, "backup");
}

}  // namespace vtx::sql
