// A thin owner of the database engine's C interface: a connection, prepared statements with
// bound parameters, and transactions that roll back unless committed. Every value reaches a
// statement as a bound parameter; identifiers are only ever names of the catalog's own schema.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/catalog/catalog_errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vtx::sql {

using Blob = std::vector<uint8_t>;

// One stored value in the engine's own types.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

bool IsNull(const Value& v);
int64_t AsInteger(const Value& v);   // null 0, a real rounded toward zero, a text parsed
double AsReal(const Value& v);       // null 0
std::string AsText(const Value& v);  // null "", numbers in their shortest exact form
bool AsBool(const Value& v);         // non-zero

// "name" with inner quotes doubled: for the schema's own table and column names only.
std::string QuoteIdentifier(std::string_view name);

enum class OpenMode { kReadWrite, kReadOnly, kCreate };

class Statement;

class Database {
 public:
  // Opens the file; kReadWrite and kReadOnly need the file to exist. Statements may compare
  // station names with FOLDNAME(a) = FOLDNAME(b), which folds the case of Polish letters too.
  Database(const std::string& path, OpenMode mode);
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* Handle() const { return db_; }
  const std::string& Path() const { return path_; }

  // Runs fixed statements without parameters (schema text, pragmas).
  void Exec(std::string_view sql);
  Statement Prepare(std::string_view sql);

  void SetBusyTimeout(int ms);
  int64_t LastInsertRowId() const;
  int64_t Changes() const;

  bool TableExists(std::string_view table);
  bool IndexExists(std::string_view index);
  std::vector<std::string> ColumnNames(std::string_view table);  // table order
  bool HasColumn(std::string_view table, std::string_view column);
  // The column as the table spells it (names compare without regard to case); empty if absent.
  std::string ColumnSpelling(std::string_view table, std::string_view column);
  int64_t RowCount(std::string_view table);

  // Raises EDBEngineError for a result code other than OK, ROW or DONE.
  void Check(int rc, std::string_view what) const;

 private:
  void Close() noexcept;

  sqlite3* db_ = nullptr;
  std::string path_;
};

class Statement {
 public:
  Statement(Database& db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1.
  Statement& Bind(int index, std::nullptr_t);
  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, int value) { return Bind(index, int64_t{value}); }
  Statement& Bind(int index, bool value) { return Bind(index, int64_t{value ? 1 : 0}); }
  Statement& Bind(int index, double value);
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, const std::string& text) {
    return Bind(index, std::string_view(text));
  }
  Statement& Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Statement& Bind(int index, std::span<const uint8_t> blob);
  Statement& Bind(int index, const Blob& blob) {
    return Bind(index, std::span<const uint8_t>(blob));
  }
  Statement& Bind(int index, const Value& value);

  template <typename... Args>
  Statement& BindAll(const Args&... args) {
    int index = 0;
    (Bind(++index, args), ...);
    return *this;
  }

  // True while a row is there; false at the end.
  bool Step();
  // Runs a statement that returns no rows.
  void Run() {
    while (Step()) {
    }
  }
  void Reset();

  int ColumnCount() const;
  std::string ColumnName(int column) const;
  bool IsNull(int column) const;
  int64_t Integer(int column) const;
  double Real(int column) const;
  std::string Text(int column) const;
  Blob BlobValue(int column) const;
  Value ValueAt(int column) const;

 private:
  Database* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE at once (a savepoint inside a transaction already open); rolled back on
// destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  Database& db_;
  bool nested_ = false;
  bool open_ = true;
};

// Copies a whole database into a new file with the engine's online backup.
void BackupDatabase(Database& source, const std::string& target_path);

}  // namespace vtx::sql
