#include "server/catalog/catalog_maintenance.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>

#include "base/date_time.h"
#include "base/errors.h"
#include "base/text_format.h"
#include "platform/file_io.h"
#include "server/catalog/catalog_errors.h"
#include "server/catalog/catalog_schema.h"
#include "server/catalog/sqlite.h"

namespace vtx {
namespace {

constexpr int kIntegrityLinesShown = 20;
constexpr std::string_view kCopyFailed =
    "Nie można wykonać kopii bezpieczeństwa bazy danych. Kopiowanie pliku VTXDataBase.abs -> "
    "VTXDataBase.bak nie powiodło się. Sprawdź ilość miejsca na dysku.";

void DeleteIfPresent(const std::string& path) {
  if (!fs::DeleteFile(path) && errno != ENOENT)
    RaiseOSError(errno, FormatText("Nie można usunąć pliku %S.", {path}));
}

// Puts a finished new file in place of the catalog. No connection is open: the write-ahead
// log of the old file holds nothing the new file lacks, and must not be replayed into it.
void ReplaceCatalog(const std::string& fresh, const std::string& catalog) {
  SyncFile(fresh);
  DeleteIfPresent(catalog + "-wal");
  DeleteIfPresent(catalog + "-shm");
  if (std::rename(fresh.c_str(), catalog.c_str()) != 0)
    RaiseOSError(errno, FormatText("Nie można zastąpić pliku %S plikiem %S.", {catalog, fresh}));
}

// The faults the engine's check reports; empty when the file is sound.
std::vector<std::string> IntegrityFaults(const std::string& path) {
  try {
    sql::Database db(path, sql::OpenMode::kReadWrite);
    auto s = db.Prepare("PRAGMA integrity_check(" + std::to_string(kIntegrityLinesShown) + ")");
    std::vector<std::string> faults;
    while (s.Step()) {
      std::string line = s.Text(0);
      if (line != "ok") faults.push_back(std::move(line));
    }
    return faults;
  } catch (const EDBEngineError& e) {
    return {e.what()};
  }
}

bool RebuildIndexes(const std::string& path) {
  try {
    sql::Database db(path, sql::OpenMode::kReadWrite);
    db.Exec("REINDEX");
    return true;
  } catch (const EDBEngineError&) {
    return false;
  }
}

struct SchemaEntry {
  std::string type, name, sql;
};

std::vector<SchemaEntry> ReadSchema(sql::Database& db) {
  auto s = db.Prepare(
      "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL "
      "AND name NOT LIKE 'sqlite_%' ORDER BY type DESC");  // tables before indexes
  std::vector<SchemaEntry> entries;
  while (s.Step()) entries.push_back({s.Text(0), s.Text(1), s.Text(2)});
  return entries;
}

// Whether a scan of the table from rowid > `after` can start without meeting damage.
bool ScanStarts(sql::Database& db, const std::string& table, int64_t after) {
  try {
    auto s = db.Prepare("SELECT rowid FROM " + sql::QuoteIdentifier(table) +
                        " WHERE rowid > ? ORDER BY rowid LIMIT 1");
    s.Bind(1, after);
    s.Step();
    return true;
  } catch (const EDBEngineError&) {
    return false;
  }
}

// The first rowid bound past a damaged stretch after `last`: searched by doubling steps and
// then narrowed, so readable rows right after the damage are not skipped.
std::optional<int64_t> SkipDamage(sql::Database& db, const std::string& table, int64_t last) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t bad = last, step = 1;
  std::optional<int64_t> good;
  while (!good) {
    if (bad > kMax - step) return std::nullopt;
    const int64_t probe = last + step;
    if (ScanStarts(db, table, probe))
      good = probe;
    else
      bad = probe;
    if (step > kMax / 2) return good;
    step *= 2;
  }
  while (*good - bad > 1) {
    const int64_t middle = bad + (*good - bad) / 2;
    if (ScanStarts(db, table, middle))
      good = middle;
    else
      bad = middle;
  }
  return good;
}

// Copies every readable row (with its rowid, so the log keeps its order). Answers the number
// of rows copied.
int64_t SalvageTable(sql::Database& from, sql::Database& to, const std::string& table) {
  std::vector<std::string> columns = from.ColumnNames(table);
  if (columns.empty()) return 0;
  std::string names, marks;
  for (const std::string& c : columns) {
    names += ", " + sql::QuoteIdentifier(c);
    marks += ", ?";
  }
  auto insert = to.Prepare("INSERT INTO " + sql::QuoteIdentifier(table) + " (rowid" + names +
                           ") VALUES (?" + marks + ")");
  const std::string select = "SELECT rowid" + names + " FROM " + sql::QuoteIdentifier(table) +
                             " WHERE rowid > ? ORDER BY rowid";
  int64_t last = 0, copied = 0;
  for (;;) {
    try {
      auto rows = from.Prepare(select);
      rows.Bind(1, last);
      while (rows.Step()) {
        // Damage can yield rowids out of their order: the scan resumes past the highest one
        // seen, or it would read the same stretch again and again.
        last = std::max(last, rows.Integer(0));
        for (int i = 0; i < rows.ColumnCount(); ++i) insert.Bind(i + 1, rows.ValueAt(i));
        try {
          insert.Run();
          ++copied;
        } catch (const EDBEngineError&) {
          // A row the table's own rules refuse is lost like an unreadable one.
        }
        insert.Reset();
      }
      return copied;
    } catch (const EDBEngineError&) {
      auto next = SkipDamage(from, table, last);
      if (!next) return copied;
      last = *next;
    }
  }
}

void SalvageInto(const std::string& damaged, const std::string& fresh,
                 std::vector<std::string>& lines) {
  sql::Database from(damaged, sql::OpenMode::kReadOnly);
  sql::Database to(fresh, sql::OpenMode::kCreate);
  std::vector<SchemaEntry> schema;
  try {
    schema = ReadSchema(from);
  } catch (const EDBEngineError& e) {
    lines.push_back(FormatText("  Nie można odczytać schematu bazy danych: %S", {e.what()}));
  }
  if (schema.empty()) {
    CreateBaseTables(to);
    return;
  }
  sql::Transaction tx(to);
  for (const SchemaEntry& entry : schema) {
    if (entry.type != "table") continue;
    try {
      to.Exec(entry.sql);
      int64_t copied = SalvageTable(from, to, entry.name);
      lines.push_back(FormatText("  Tabela %S: odzyskano rekordów: %D", {entry.name, copied}));
    } catch (const EDBEngineError& e) {
      lines.push_back(FormatText("  Tabela %S: nie można odzyskać (%S)", {entry.name, e.what()}));
    }
  }
  for (const SchemaEntry& entry : schema) {
    if (entry.type == "table") continue;
    try {
      to.Exec(entry.sql);
    } catch (const EDBEngineError& e) {
      lines.push_back(FormatText("  Indeks %S: nie można odtworzyć (%S)", {entry.name, e.what()}));
    }
  }
  tx.Commit();
}

void KeepAside(const std::string& path, const std::string& kept) {
  if (!fs::FileExists(path)) return;
  if (!fs::MoveFile(path, kept))
    RaiseOSError(errno, FormatText("Nie można zachować pliku %S jako %S.", {path, kept}));
}

void CompactWhileHeld(const std::string& home) {
  const std::string catalog = CatalogFilePath(home);
  const std::string fresh = CatalogSiblingPath(home, kCatalogTempFileName);
  DeleteIfPresent(fresh);
  {
    sql::Database db(catalog, sql::OpenMode::kReadWrite);
    auto vacuum = db.Prepare("VACUUM INTO ?");
    vacuum.Bind(1, fresh);
    vacuum.Run();
  }
  ReplaceCatalog(fresh, catalog);
}

// A write committed into the old file after the new one was built would be lost with it.
CatalogMaintenanceLock HoldAgainstWrites(const std::string& home,
                                         std::chrono::milliseconds wait_for_writes) {
  std::optional<CatalogMaintenanceLock> lock =
      CatalogMaintenanceLock::Claim(home, FileLockKind::kExclusive, wait_for_writes);
  if (!lock)
    RaiseOSError(EWOULDBLOCK,
                 FormatText("Plik %S jest właśnie zapisywany poleceniem vtxtool; naprawa ani "
                            "kompaktowanie bazy danych nie mogą się rozpocząć.",
                            {std::string(kCatalogFileName)}));
  return std::move(*lock);
}

}  // namespace

void SyncFile(const std::string& path) {
  fs::UniqueFd fd = fs::OpenPath(path, O_RDONLY);
  if (fd.Valid()) fsync(fd.Get());
}

std::string FileStampNow() {
  DateTimeParts p = DecodeDateTime(Now());
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return stamp;
}

void RemoveCatalogTempFile(const std::string& home) {
  DeleteIfPresent(CatalogSiblingPath(home, kCatalogTempFileName));
}

RepairReport RepairCatalogFile(const std::string& home, std::chrono::milliseconds wait_for_writes) {
  const CatalogMaintenanceLock held = HoldAgainstWrites(home, wait_for_writes);
  const std::string catalog = CatalogFilePath(home);
  const std::string fresh = CatalogSiblingPath(home, kCatalogTempFileName);
  RepairReport report;
  std::vector<std::string> faults = IntegrityFaults(catalog);
  if (!faults.empty()) {
    report.damaged = true;
    for (const std::string& fault : faults) report.lines.push_back("  " + fault);
    if (RebuildIndexes(catalog) && IntegrityFaults(catalog).empty()) {
      report.lines.push_back("  Indeksy zostały odbudowane.");
    } else {
      DeleteIfPresent(fresh);
      SalvageInto(catalog, fresh, report.lines);
      report.salvaged = true;
      // The damaged original stays beside the catalog: what the salvage could not read may
      // still be worth something to someone.
      const std::string kept =
          CatalogSiblingPath(home, "VTXDataBase." + FileStampNow() + ".damaged");
      KeepAside(catalog + "-wal", kept + "-wal");
      DeleteIfPresent(catalog + "-shm");
      KeepAside(catalog, kept);
      report.kept_damaged_file = kept;
      ReplaceCatalog(fresh, catalog);
    }
  } else {
    RebuildIndexes(catalog);
  }
  CompactWhileHeld(home);
  return report;
}

void CompactCatalogFile(const std::string& home, std::chrono::milliseconds wait_for_writes) {
  const CatalogMaintenanceLock held = HoldAgainstWrites(home, wait_for_writes);
  CompactWhileHeld(home);
}

bool PassesQuickCheck(const std::string& path) {
  try {
    // A reading connection could not remove the write-ahead log files when it closes.
    sql::Database db(path, sql::OpenMode::kReadWrite);
    auto check = db.Prepare("PRAGMA quick_check(1)");
    return check.Step() && check.Text(0) == "ok";
  } catch (const EDBEngineError&) {
    return false;
  }
}

CatalogCopy CopyCatalogFile(const std::string& home, bool keep_previous) {
  const std::string catalog = CatalogFilePath(home);
  const std::string copy = CatalogSiblingPath(home, kCatalogBackupFileName);
  const std::string fresh = copy + ".tmp";
  if (!PassesQuickCheck(catalog)) return {};
  std::string kept;
  try {
    DeleteIfPresent(fresh);
    {
      // A reading connection could not remove the write-ahead log files when it closes.
      sql::Database source(catalog, sql::OpenMode::kReadWrite);
      sql::BackupDatabase(source, fresh);
    }
    SyncFile(fresh);
    if (keep_previous && fs::FileExists(copy)) {
      kept = CatalogSiblingPath(home, "VTXDataBase." + FileStampNow() + ".bak");
      KeepAside(copy, kept);
    }
    if (std::rename(fresh.c_str(), copy.c_str()) != 0)
      RaiseOSError(errno, FormatText("Nie można zastąpić pliku %S.", {copy}));
  } catch (const std::exception& e) {
    fs::DeleteFile(fresh);
    throw EVTXDataBase(std::string(kCopyFailed) + " " + e.what());
  }
  return {.made = true, .kept = kept};
}

}  // namespace vtx
