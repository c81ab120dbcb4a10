/*
 * Brings the catalog from its file on disk to a state the server can work with, and builds a new
 * catalog when asked. A start is a single pass through three phases that share one result, one
 * connection and one lock. The lock is taken first and kept to the end, while the connection lives
 * only in phase I, because compaction, copying and the late repair work on the file itself. An
 * exception in a phase skips the rest and becomes a failed result plus closing lines in the
 * window. Creation works on a temporary file and renames it once it is complete.
 */
#include "server/catalog/catalog_startup.h"

#include <fcntl.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/errors.h"
#include "base/strings.h"
#include "base/text_format.h"
#include "platform/file_io.h"
#include "server/catalog/catalog_database.h"
#include "server/catalog/catalog_maintenance.h"
#include "server/catalog/catalog_schema.h"
#include "server/catalog/catalog_upgrade.h"
#include "server/catalog/legacy_commands.h"
#include "server/catalog/settings_row.h"
#include "server/catalog/shipped_template.h"

namespace vtx {
namespace {

constexpr std::string_view kCleaning = "    trwa czyszczenie...";
constexpr std::string_view kCleaned = "    czyszczenie zakończone";

// Binary mode keeps the CR LF ends of a script template as they are. A file that cannot be opened
// reads as an empty text.
std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

// "/srv/vtx/a.bak" gives "a.bak"; a path without a slash comes back whole.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Good for one run only: Run moves the result, lock included, out of the object.
class StartupRun {
 public:
  StartupRun(const CatalogStartupOptions& options, ProgressOperation& window)
      : o_(options), w_(window) {}

  CatalogStartupResult Run() {
    try {
      PhaseOne();
      PhaseTwo();
      PhaseThree();
      r_.ok = true;
    } catch (const EOSError& e) {
      Fail(e.what(), e.Error());
    } catch (const std::exception& e) {
      Fail(e.what(), errno);
    }
    return std::move(r_);
  }

 private:
  void Line(std::string_view text) { w_.AddLine(text); }
  void Count(std::string_view table) {
    Line(FormatText("    liczba rekordów: %D", {db_->Connection().RowCount(table)}));
  }

  // ---- Phase I ----
  void PhaseOne() {
    Line("FAZA I. Inicjalizacja baz danych...");
    Line("");
    // A leftover temporary file is removed before anything else, ahead of the repair and the
    // compaction.
    RemoveCatalogTempFile(o_.home);
    OpenCatalogFile();
    // The repair needs the lock taken by OpenCatalogFile and must come before db_ is made, since
    // it works on the file by its path.
    if (o_.unclean_end || o_.repair_requested) Repair();
    db_ = std::make_unique<TVTXDataBase>(CatalogEnvironment{.home = o_.home});
    Line("#.  Pobieranie wersji bazy danych...");
    // The flag is set before any upgrade step has run, because the table methods below read it to
    // decide whether to upgrade. In the result of a failed start it therefore means that an
    // upgrade was due, not that it was finished.
    r_.upgraded = SchemaUpgradeNeeded(db_->Connection(), o_.program_version);
    Line(r_.upgraded ? "#.  Aktualizacja bazy danych..." : "#.  Baza danych jest aktualna.");
    Stations();
    Store();
    Settings();
    EventLog();
    Tasks();
    // The new version is stored only after the last table has been handled. A start that fails
    // earlier leaves the old version in place, so the next start goes through the upgrade steps
    // again.
    if (r_.upgraded) SetSchemaVersion(db_->Connection(), o_.program_version);
    Line("FAZA I. Inicjalizacja baz danych zakończona.");
    Line("");
    Line("");
  }

  void OpenCatalogFile() {
    Line(FormatText("  Próba otwarcia bazy danych (%S)...", {kCatalogFileName}));
    try {
      const std::string path = CatalogFilePath(o_.home);
      // Opened only to prove that the file exists and can be written. Without O_CREAT a missing
      // catalog fails with ENOENT instead of appearing as an empty file.
      fs::UniqueFd fd = fs::OpenPath(path, O_RDWR);
      if (!fd.Valid()) RaiseOSError(errno, FormatText("Nie można otworzyć pliku %S.", {path}));
      // Kept in the result, so that on success the lock passes to the caller without ever being
      // let go.
      r_.lock = CatalogLock::Acquire(o_.home);
    } catch (...) {
      Line(
          "  Wystąpił błąd podczas próby otwarcia bazy danych. Sprawdź atrybuty oraz prawa "
          "dostępu do pliku.");
      // Rethrown unchanged, so that Run still sees the original type and its system error code.
      throw;
    }
    Line("  Próba otwarcia bazy danych zakończona pomyślnie.");
    Line("");
  }

  void Repair() {
    Line("  Naprawianie bazy danych...");
    Line("  Operacja może potrwać kilka minut");
    RepairReport report = RepairCatalogFile(o_.home);
    for (const std::string& line : report.lines) Line(line);
    if (report.salvaged)
      Line(FormatText("  Uszkodzony plik bazy zachowano jako %S",
                      {BaseName(report.kept_damaged_file)}));
    r_.repaired = true;
    r_.salvaged = report.salvaged;
    // Kept outside the result because only phase III needs it, to decide how the older copy is
    // treated.
    damaged_ = report.damaged;
    Line("  Naprawianie bazy danych zakończone.");
  }

  void Stations() {
    Line("A.  Baza połączeń");
    sql::Database& db = db_->Connection();
    if (r_.upgraded) UpgradeConTable(db);
    Count(kTableCon);
    Line(kCleaning);
    {
      sql::Transaction tx(db);
      // Removes hidden stations but spares rows with an empty name and those starting with a dot,
      // which are patterns. With DISPLAY = 0, 'UKRYTA' goes and '.SYSTEM' stays.
      db.Exec("DELETE FROM CON WHERE DISPLAY = 0 AND NAME <> '' AND substr(NAME, 1, 1) <> '.'");
      tx.Commit();
    }
    Line(kCleaned);
    Count(kTableCon);
    Line("");
  }

  // The tables that must hold a row get an empty one when they have none.
  void EnsureOneRow(std::string_view table) {
    Line(kCleaning);
    sql::Database& db = db_->Connection();
    // Only an empty table is filled. Surplus rows pass through here untouched and are left to the
    // caller's own check.
    if (db.RowCount(table) == 0) {
      sql::Transaction tx(db);
      // Each column takes its declared default, so a NOT NULL column without one would make this
      // statement fail.
      db.Exec("INSERT INTO " + sql::QuoteIdentifier(table) + " DEFAULT VALUES");
      tx.Commit();
    }
    Line(kCleaned);
    Line("    weryfikacja zakończona");
  }

  void Store() {
    Line("B.  Baza ścieżek");
    Count(kTableSto);
    EnsureOneRow(kTableSto);
    Count(kTableSto);
    // Several paths are allowed here, unlike in the settings table, which must hold exactly one
    // row.
    if (db_->Connection().RowCount(kTableSto) < 1)
      throw EVTXDataBase("Błąd wewnętrzny STA01 - Błąd w bazie ścieżek! Liczba rekordów < 1.");
    Line("");
  }

  void Settings() {
    Line("C.  Baza ustawień");
    if (r_.upgraded) {
      UpgradeSettingsTable(db_->Connection());
      ConvertServerCommands();
    }
    Count(kTableSettings);
    EnsureOneRow(kTableSettings);
    Count(kTableSettings);
    if (db_->Connection().RowCount(kTableSettings) != 1)
      throw EVTXDataBase("Błąd wewnętrzny STA02 - Błąd w bazie ustawień! Liczba rekordów <> 1.");
    Line("");
  }

  void ConvertServerCommands() {
    // Runs before EnsureOneRow, so the table may still have no row to read from.
    if (db_->Connection().RowCount(kTableSettings) == 0) return;
    const std::string commands = GetSettingText(*db_, "Commands");
    // The conversion empties this field at its end, so a later upgrade stops here and does not
    // overwrite the script.
    if (commands.empty()) return;
    Line("    konwersja poleceń z wcześniejszych wersji...");
    // The home's own template when it has one, else the one the program ships with: without
    // a template every converted command would be dropped.
    const std::string own_template = JoinPath({o_.home, "Scripts", "ServerJScript.set"});
    const std::string script_template = std::ifstream(own_template).is_open()
                                            ? ReadTextFile(own_template)
                                            : std::string(ShippedScriptTemplate());
    LegacyConversion converted = ConvertLegacyCommands(commands, script_template);
    // The three writes belong together: the old commands must not vanish without their script, nor
    // stay behind to be converted a second time.
    sql::Transaction tx(db_->Connection());
    SetSettingSecretBlob(*db_, "ScriptCode", converted.script);
    SetSettingSecretBlob(*db_, "NetworkRes", converted.network_resources);
    SetSettingText(*db_, "Commands", "");
    tx.Commit();
    Line("    konwersja poleceń z wcześniejszych wersji zakończona");
  }

  void EventLog() {
    Line("D.  Baza dziennika zdarzeń");
    sql::Database& db = db_->Connection();
    // Called at every start, not only when the version calls for an upgrade. The index must follow
    // it, as the shipped table still names its time column TIME.
    const bool columns_added = UpgradeLogTable(db);
    EnsureLogTimeIndex(db);
    Count(kTableLog);
    if (columns_added || GetSettingBool(*db_, "CLEARLOG")) {
      SetSettingBool(*db_, "CLEARLOG", false);
      Line(kCleaning);
      sql::Transaction tx(db);
      db.Exec("DELETE FROM LOG");
      tx.Commit();
      // Makes phase II compact the file, which gives the space of the deleted rows back.
      r_.log_emptied = true;
      Line(kCleaned);
      Count(kTableLog);
    }
    TrimLog();
    Line("");
  }

  void TrimLog() {
    sql::Database& db = db_->Connection();
    // A negative setting counts as 0, which empties the log.
    const int64_t limit = std::max(0, GetSettingInt(*db_, "MAXLOGRECORDS"));
    const int64_t count = db.RowCount(kTableLog);
    if (count <= limit) return;
    Line("    trwa usuwanie wpisów...");
    sql::Transaction tx(db);
    auto trim = db.Prepare(
        "DELETE FROM LOG WHERE rowid IN "
        "(SELECT rowid FROM LOG ORDER BY LOGTIME, rowid LIMIT ?)");
    // With 10005 rows and a limit of 10000 this binds 5, and the five earliest entries go. Rows
    // with equal times leave in the order of their rowid.
    trim.Bind(1, count - limit);
    trim.Run();
    tx.Commit();
    Line("    usuwanie wpisów zakończone");
    Count(kTableLog);
  }

  void Tasks() {
    Line("E.  Baza zadań");
    sql::Database& db = db_->Connection();
    if (r_.upgraded) UpgradeTasksTable(db);
    // Depends on the table being empty, not on the version. Stations() has already removed the
    // hidden stations by now.
    if (db.RowCount(kTableTasks) == 0) {
      Line("    konwersja zadań z wcześniejszych wersji...");
      ConvertStationsToTasks(db);
      Line("    konwersja zadań z wcześniejszych wersji zakończona");
    }
    if (r_.upgraded) {
      DeleteOrphanTasks(db);
      EnsureLastJobAlertKind(db);
      EnsureAutoUpdates(db);
    }
  }

  // ---- Phase II ----
  void PhaseTwo() {
    Line("FAZA II. Kompaktowanie baz danych...");
    // The connection has to be closed before the file is compacted here or copied in phase III.
    // The lock stays held.
    db_.reset();
    if (o_.unclean_end || r_.log_emptied || o_.compact_requested) {
      CompactCatalogFile(o_.home);
      // Opens the compacted catalog once; if this throws, the start fails and compacted stays
      // false.
      TVTXDataBase reopened(CatalogEnvironment{.home = o_.home});
      r_.compacted = true;
      Line("FAZA II. Kompaktowanie baz danych zakończone.");
    } else {
      Line("FAZA II. Kompaktowanie baz danych pominięte.");
    }
    Line("");
    Line("");
  }

  // ---- Phase III ----
  void PhaseThree() {
    Line("FAZA III. Wykonywanie kopii zapasowej baz danych...");
    // After a repair that found damage the older copy may be the only one from before it.
    CatalogCopy copy = CopyCatalogFile(o_.home, damaged_);
    if (copy.made) {
      r_.kept_copy = std::move(copy.kept);
      Line(" Kopia wykonana. Duplikat bazy znajduje się w pliku VTXDataBase.bak");
      if (!r_.kept_copy.empty())
        Line(FormatText(" Poprzednia kopia zachowana w pliku %S", {BaseName(r_.kept_copy)}));
    } else {
      RepairInsteadOfCopy();
    }
    Line("FAZA III. Wykonywanie kopii zapasowej baz danych zakończone.");
  }

  // Damage the start did not look for (the previous run ended cleanly) is found only here;
  // the older copy is then the last good one and stays as it is.
  void RepairInsteadOfCopy() {
    r_.copy_refused = true;
    Line(
        " Test spójności bazy danych wykazał błędy. Kopia VTXDataBase.bak nie została "
        "zastąpiona.");
    // No connection is open at this point and the lock is still held, as the repair requires. The
    // start then ends as a success, with both repaired and copy_refused set.
    Repair();
  }

  void Fail(const std::string& message, int os_error) {
    // The connection closes before the lock is released, so that a process waiting for the lock
    // does not meet this one still in the file.
    db_.reset();
    r_.lock.Release();
    r_.ok = false;
    r_.error = message;
    r_.os_error = os_error;
    Line("");
    Line("BŁĄD KRYTYCZNY. Operacja nie została zakończona z powodu:");
    Line(message);
    Line("");
    Line("Pomoc online:");
    // A missing catalog gives "?error=2&version=a.b.c.d" after the help address, 2 being ENOENT.
    Line(o_.help_url + "?error=" + std::to_string(os_error) + "&version=" + o_.program_version);
    Line("");
    Line("Kopia bazy danych VTXDataBase.abs znajduje się w pliku VTXDatabase.bak.");
    Line("");
    Line("Naciśnij ESC, aby zakończyć działanie programu.");
  }

  // Options and window are held by reference and must outlive the run.
  const CatalogStartupOptions& o_;
  ProgressOperation& w_;
  CatalogStartupResult r_;
  // Set only within phase I; the methods for the single tables rely on it without a check.
  std::unique_ptr<TVTXDataBase> db_;
  bool damaged_ = false;
};

}  // namespace

// Failures derived from std::exception come back as ok = false with the message and code, not as
// an exception.
CatalogStartupResult RunCatalogStartup(const CatalogStartupOptions& options,
                                       ProgressOperation& window) {
  return StartupRun(options, window).Run();
}

void CreateCatalog(const std::string& home, std::string_view program_version,
                   std::string_view store_path) {
  const std::string catalog = CatalogFilePath(home);
  if (fs::Status(catalog)) throw EVTXDataBase(FormatText("Plik %S już istnieje.", {catalog}));
  CatalogLock lock = CatalogLock::Acquire(home);
  const std::string fresh = CatalogSiblingPath(home, kCatalogTempFileName);
  // A leftover from an interrupted creation would otherwise be opened with its old tables.
  fs::DeleteFile(fresh);
  {
    sql::Database db(fresh, sql::OpenMode::kCreate);
    // Nobody sees the file before it is complete and flushed under its own name.
    db.Exec("PRAGMA synchronous = OFF");
    CreateBaseTables(db);
    sql::Transaction tx(db);
    db.Exec("INSERT INTO SETTINGS DEFAULT VALUES");
    auto sto = db.Prepare("INSERT INTO STO (PATH) VALUES (?)");
    // The engine does not enforce text lengths, so the path is cut to the column's length here.
    sto.Bind(1, FitToColumn(FindColumnDef(kTableSto, "PATH"), store_path));
    sto.Run();
    tx.Commit();
    UpgradeSchema(db, program_version);
    // Must follow the upgrade, which brings the log's time column to the name that the index uses.
    EnsureLogTimeIndex(db);
  }
  // The block above has closed the database, so the file is complete; this flush makes up for the
  // synchronous writes switched off there.
  SyncFile(fresh);
  // The finished file appears under its name at once, and never over another catalog.
  if (!fs::MoveFile(fresh, catalog)) {
    // Saved first, because deleting the file may change errno.
    const int error = errno;
    fs::DeleteFile(fresh);
    RaiseOSError(error, FormatText("Nie można utworzyć pliku %S.", {catalog}));
  }
}

}  // namespace vtx
