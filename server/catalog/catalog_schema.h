// The catalog's tables and columns, in one place: the tables of the file as shipped (base
// columns), the columns each upgrade step adds, the tables created on demand, and the type
// mapping onto the engine (texts and memos TEXT with lengths kept by the code, integers and
// logicals INTEGER, date-times REAL, compressed blobs BLOB).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/catalog/sqlite.h"

namespace vtx {

// Files of the catalog in the server's home folder.
inline constexpr std::string_view kCatalogFileName = "VTXDataBase.abs";
inline constexpr std::string_view kCatalogTempFileName = "VTXDataBase.abs.tmp";
inline constexpr std::string_view kCatalogBackupFileName = "VTXDataBase.bak";
inline constexpr std::string_view kCatalogLockFileName = "VTXDataBase.lock";
inline constexpr std::string_view kCatalogMaintenanceLockFileName = "VTXDataBase.maint.lock";

std::string CatalogFilePath(const std::string& home);
std::string CatalogSiblingPath(const std::string& home, std::string_view name);

enum class ColumnType { kText, kMemo, kInteger, kLogical, kDateTime, kBlob };

struct ColumnDef {
  std::string_view name;
  ColumnType type;
  int length = 0;               // characters of a kText column
  std::string_view fallback{};  // the column default as a literal of the statement, or empty
  bool nocase = false;          // compared without regard to case
  bool required = false;        // NOT NULL
};

using ColumnGroup = std::span<const ColumnDef>;

// Table names as the server spells them.
inline constexpr std::string_view kTableCon = "CON";
inline constexpr std::string_view kTableSto = "STO";
inline constexpr std::string_view kTableSettings = "SETTINGS";
inline constexpr std::string_view kTableLog = "LOG";
inline constexpr std::string_view kTableTasks = "Tasks";
inline constexpr std::string_view kTableAlerts = "Alerts";
inline constexpr std::string_view kTableAutoUpdates = "AUTOUPDATES";

// The column groups that the upgrade adds, in the order they are added.
std::span<const ColumnGroup> ConUpgradeGroups();
std::span<const ColumnGroup> SettingsUpgradeGroups();
std::span<const ColumnGroup> TasksUpgradeGroups();  // before and after the FragDiff batch
ColumnGroup LogAddedColumns();
ColumnGroup AutoUpdatesColumns();

// The definition of a column of the current schema (names without regard to case); null when
// the catalog has no such column.
const ColumnDef* FindColumnDef(std::string_view table, std::string_view column);

// The text cut to the column's length (whole characters); other columns take it as it is.
std::string FitToColumn(const ColumnDef* column, std::string_view text);

// "NAME" TEXT NOT NULL COLLATE NOCASE DEFAULT ...
std::string ColumnDeclaration(const ColumnDef& column);

std::string CreateTableStatement(std::string_view table, ColumnGroup columns);

// The four tables of the file as shipped, with their base columns (the log's time column is
// still called TIME there).
void CreateBaseTables(sql::Database& db);

// The tables every access object creates when they are missing: Tasks, Alerts and the lookup
// tables with their rows, each in its own transaction.
void CreateMissingTables(sql::Database& db);

// Adds the group's columns that the table does not have yet. True when any was added.
bool AddMissingColumns(sql::Database& db, std::string_view table, ColumnGroup group);

}  // namespace vtx
